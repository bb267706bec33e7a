#pragma once

namespace quelzo::backend {

// Runs the backend in this process until it is told to stop; returns the process exit status.
int main();

}  // namespace quelzo::backend
