// libspeechd 0.11.4 leaks a message it formats inside spd_open2 whenever a
// connection attempt fails; that is not ours to fix. The suppression needs
// the slow unwinder: the fast one stops at libspeechd, built without frame
// pointers, before reaching spd_open2.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:spd_open2\n"; }
#endif
