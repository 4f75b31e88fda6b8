// Overflows a signed integer on purpose. A checking build has to stop here with the sanitizer's
// report; a build that lets it pass prints "carried on", which fails the test.

#include <cstddef>
#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t size)
{
    volatile int largest = INT32_MAX; // volatile: the compiler cannot fold the sum away
    const int sum = largest + static_cast<int>(size % 2 + 1);
    std::printf("carried on after undefined behaviour (%d)\n", sum);
    return 0;
}

#ifndef VX27_UB_FUZZ_TARGET
int main(int argc, char**)
{
    return LLVMFuzzerTestOneInput(nullptr, static_cast<size_t>(argc));
}
#endif
