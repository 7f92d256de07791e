// FlushDenormals: subnormal floats read and written as zero on the calling thread
// for the lifetime of the object, then the previous mode is restored.
//
// An optimizer's running averages for a weight whose gradient stays zero (an
// input column that is always 0, a dead unit) decay geometrically into the
// subnormal range, and there round to the smallest subnormal and stay. Many x86
// CPUs take a microcode assist of over a hundred cycles for each operation on
// such a value, which made a whole training step several times slower once a
// few hundred steps had run. The same holds for the class probabilities of
// confident predictions, which underflow in the loss gradient and then go
// through every backward product. Values that small change no weight they are
// added to, so flushing them changes no result that matters, and the outcome is
// as reproducible as before.
#pragma once

#if defined(__SSE__) || defined(_M_X64)
#include <xmmintrin.h>
#define TARVOK_HAS_MXCSR 1
#endif

namespace zorvane::kernels {

class FlushDenormals {
public:
#ifdef TARVOK_HAS_MXCSR
    FlushDenormals() : saved_(_mm_getcsr()) {
        _mm_setcsr(saved_ | kFlushToZero | kDenormalsAreZero);
    }
    ~FlushDenormals() { _mm_setcsr(saved_); }
#else
    FlushDenormals() = default;
#endif
    FlushDenormals(const FlushDenormals&) = delete;
    FlushDenormals& operator=(const FlushDenormals&) = delete;

private:
#ifdef TARVOK_HAS_MXCSR
    static constexpr unsigned kFlushToZero = 0x8000;
    static constexpr unsigned kDenormalsAreZero = 0x0040;
    unsigned saved_;
#endif
};

}  // namespace zorvane::kernels
