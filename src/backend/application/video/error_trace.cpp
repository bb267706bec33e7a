/*
 * Logs a message at error level, then the type of the exception being handled and the current call
 * stack at debug level. The stack is the one at the logging call, not at the throw. The type can
 * be named only while a catch handler is active; elsewhere the heading says "unknown".
 */
#include "quelzo/application/video/error_trace.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <typeinfo>

#include <boost/stacktrace.hpp>

namespace quelzo::application::video {
namespace {

std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, so it must be released with free, not delete.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? name.get() : type->name();
}

}  // namespace

void log_error_with_trace(const logging::Logger& log, const std::string& message) {
  log->error(message);
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  // A line per frame: a line end inside a message would show as "\n".
  log->debug("Traceback ({}):", current_exception_type());
  std::istringstream frames(trace.str());
  for (std::string frame; std::getline(frames, frame);) log->debug("{}", frame);
}

}  // namespace quelzo::application::video
