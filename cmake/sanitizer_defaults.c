/* The sanitizer build's own defaults, compiled into every program it links (the program, each
 * test, the tools), so that they hold whatever a test or a person puts in ASAN_OPTIONS: options
 * given there are read after these and win only for the keys they name.
 *
 * intercept_tls_get_addr=0: the codec library's part over OpenImageIO is loaded with dlopen, and
 * its libraries' thread-locals are then dynamic TLS, which the runtime keeps a record of from
 * __tls_get_addr. With Debian 12's glibc that record can hold a block of garbage bounds, and the
 * leak check at a process's end dies reading it ("Tracer caught signal 11", "LeakSanitizer has
 * encountered a fatal error") after every test of the process passed. Whether it does depends on
 * the process's layout (its folder, its environment's size), not on what it ran, so any process
 * that may load that part is exposed. Without the record, what threads hold in dynamic TLS is not
 * scanned as a root: the program's threads let go of theirs as they end.
 *
 * It is weak: a test that needs options of its own defines the function itself, and starts its
 * text with this one's. */
__attribute__((weak, visibility("default"), used, no_sanitize_address, no_sanitize_undefined))
const char* __asan_default_options(void) {
  return "intercept_tls_get_addr=0";
}
