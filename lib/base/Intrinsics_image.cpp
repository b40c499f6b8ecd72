// The four memory routines the compiler emits calls to in a driver image
// (structure copies, zero initialisation, comparisons). There is no C
// library in an image, so they live here.
//
// no_builtin stops the optimiser from recognising these loops as the very
// routines being defined and replacing them with calls to themselves. They
// stay simple byte loops on purpose: the library's own ZeroBytes, FillBytes
// and CopyBytes are the fast paths, and they may be compiled into calls to
// these.
typedef __SIZE_TYPE__ SizeType;
typedef __UINTPTR_TYPE__ AddressType;

#define NO_BUILTIN __attribute__((no_builtin))

extern "C" {

NO_BUILTIN void* memcpy(void* destination, const void* source, SizeType length) {
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  for (SizeType i = 0; i < length; ++i) d[i] = s[i];
  return destination;
}

NO_BUILTIN void* memmove(void* destination, const void* source, SizeType length) {
  unsigned char* d = static_cast<unsigned char*>(destination);
  const unsigned char* s = static_cast<const unsigned char*>(source);
  // Only a destination that starts inside the source must go top down.
  AddressType from = reinterpret_cast<AddressType>(s);
  AddressType to = reinterpret_cast<AddressType>(d);
  if (to > from && to - from < length) {
    for (SizeType i = length; i > 0; --i) d[i - 1] = s[i - 1];
  } else {
    for (SizeType i = 0; i < length; ++i) d[i] = s[i];
  }
  return destination;
}

NO_BUILTIN void* memset(void* buffer, int value, SizeType length) {
  unsigned char* d = static_cast<unsigned char*>(buffer);
  for (SizeType i = 0; i < length; ++i) d[i] = static_cast<unsigned char>(value);
  return buffer;
}

NO_BUILTIN int memcmp(const void* a, const void* b, SizeType length) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (SizeType i = 0; i < length; ++i) {
    if (x[i] != y[i]) return x[i] - y[i];
  }
  return 0;
}

}  // extern "C"
