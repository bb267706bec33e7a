// Linked into every test program: what the sanitizers should pass over, all of it inside third-party libraries.
// Without a sanitizer these functions are never called.

// Encoding or decoding an image lets OpenCV start GDAL, whose start-up takes two of its own mutexes in both orders.
extern "C" const char* __tsan_default_suppressions() { return "deadlock:libgdal.so\n"; }

// Opening a missing file with OpenCV's automatic back end asks libgphoto2 for USB cameras, and libgphoto2 never frees
// the device list libusb gives it. Matching it needs whole stacks (fast_unwind_on_malloc=0, set where it happens).
extern "C" const char* __lsan_default_suppressions() { return "leak:libgphoto2_port.so\n"; }
