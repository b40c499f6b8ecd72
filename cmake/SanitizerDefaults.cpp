// Linked into every program of the sanitizer build: the AddressSanitizer
// options it runs with unless ASAN_OPTIONS says otherwise. Stack frames move
// to a fake stack that outlives the return, so a use of a returned
// function's local is reported instead of reading whatever the next call
// left there.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }
