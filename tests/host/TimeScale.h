#pragma once
// How many times longer than written a bound on a wait or on a turn of a loop may be:
// VX27_TIME_SCALE (1 when unset or not a number from 1 to 100). test.sh's threaded phase sets it
// for the cases it runs under ThreadSanitizer, which slows the code several times; other runs
// keep the bounds as written. (HostSupport.cpp)

namespace vx27host {

double timeScale();
// `ms` times timeScale().
int scaledMs(int ms);
double scaledMs(double ms);

} // namespace vx27host
