// Linked into every test program: what the sanitizers should pass over, all of it inside third-party libraries.
// Without a sanitizer these functions are never called.

// Encoding or decoding an image lets OpenCV start GDAL, whose start-up takes two of its own mutexes in both orders.
// OpenCV's reference count of an image's pixels is not instrumented, so when a thread frees pixels that another
// thread read and let go of, the order the count gives them is not seen.
extern "C" const char* __tsan_default_suppressions() {
  return "deadlock:libgdal.so\n"
         "race:cv::Mat::deallocate\n";
}

// Opening a missing file with OpenCV's automatic back end asks libgphoto2 for USB cameras, and libgphoto2 never frees
// the device list libusb gives it. Matching it needs whole stacks (fast_unwind_on_malloc=0, set where it happens).
extern "C" const char* __lsan_default_suppressions() { return "leak:libgphoto2_port.so\n"; }
