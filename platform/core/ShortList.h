// Room for a list that is made afresh on every idle look and is nearly
// always short (the progress sources, a TCP4 service's children, the events
// one completion signals): up to N elements on the stack, the rest of the
// time on the heap, so the usual look makes no host allocation.
#pragma once
#include <algorithm>
#include <cstddef>
#include <vector>

namespace hosted {

template <typename T, std::size_t N>
class ShortList {
 public:
  // Room for `count` elements, not initialised.
  explicit ShortList(std::size_t count) : count_(count) {
    if (count > N) {
      large_.resize(count);
      data_ = large_.data();
    }
  }
  // A copy of what [first, last) holds.
  template <typename It>
  ShortList(It first, It last) : ShortList(static_cast<std::size_t>(last - first)) {
    std::copy(first, last, data_);
  }
  ShortList(const ShortList&) = delete;
  ShortList& operator=(const ShortList&) = delete;

  T* data() { return data_; }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + count_; }

 private:
  T small_[N];
  std::vector<T> large_;
  T* data_ = small_;
  std::size_t count_;
};

}  // namespace hosted
