#include "signal/band_pass_filter.h"

#include <fftw3.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "platform/memory.h"
#include "signal/filter_kernels.h"

namespace {

struct FftwFree {
    void operator()(void* p) const { fftw_free(p); }
};
struct FftwPlanDestroy {
    void operator()(fftw_plan p) const { fftw_destroy_plan(p); }
};
using PlanPtr = std::unique_ptr<std::remove_pointer_t<fftw_plan>, FftwPlanDestroy>;

// Full linear convolution with a fixed kernel by overlap-save. It stands in
// for the direct sum (8192 multiply-adds per output sample) and agrees with
// it to rounding. Plans are made in estimate mode without stored wisdom and
// always run on the same aligned buffers, so a build gives the same bits on
// every run.
class FftConvolver {
public:
    FftConvolver(const std::vector<double>& h, int fft_size)
        : taps_(static_cast<int>(h.size())),
          size_(fft_size),
          bins_(fft_size / 2 + 1),
          time_(fftw_alloc_real(fft_size)),
          freq_(fftw_alloc_complex(fft_size / 2 + 1)),
          kernel_(fftw_alloc_complex(fft_size / 2 + 1)) {
        if (!time_ || !freq_ || !kernel_) throw std::bad_alloc();
        forward_.reset(fftw_plan_dft_r2c_1d(size_, time_.get(), freq_.get(), FFTW_ESTIMATE));
        inverse_.reset(fftw_plan_dft_c2r_1d(size_, freq_.get(), time_.get(), FFTW_ESTIMATE));
        if (!forward_ || !inverse_) throw std::bad_alloc();

        // The kernel's spectrum carries the inverse transform's 1/N; N is a
        // power of two, so the scaling is exact.
        std::fill(time_.get(), time_.get() + size_, 0.0);
        std::copy(h.begin(), h.end(), time_.get());
        fftw_execute(forward_.get());
        const double scale = 1.0 / size_;
        for (int b = 0; b < bins_; ++b) {
            kernel_.get()[b][0] = freq_.get()[b][0] * scale;
            kernel_.get()[b][1] = freq_.get()[b][1] * scale;
        }
    }

    // y[n] = sum over k of x[k] h[n - k], len x + len h - 1 samples, with
    // the first `skip` of them dropped and `lead` zeros put in front: output
    // sample lead + m is y[skip + m]. Written straight into the one output
    // buffer; the blocks and their sums are those of the whole convolution,
    // so the kept samples are its very bits.
    std::vector<double> convolve(const std::vector<double>& x, std::ptrdiff_t skip, std::ptrdiff_t lead) {
        const std::ptrdiff_t nx = static_cast<std::ptrdiff_t>(x.size());
        const std::ptrdiff_t ny = nx + taps_ - 1;
        const std::ptrdiff_t kept = std::max<std::ptrdiff_t>(ny - skip, 0);
        const std::ptrdiff_t step = size_ - taps_ + 1;  // valid outputs per block
        std::vector<double> out;
        platform::reserve_advised(out, static_cast<std::size_t>(lead + kept));
        out.resize(static_cast<std::size_t>(lead), 0.0);
        double* in = time_.get();
        for (std::ptrdiff_t s = 0; s < ny; s += step) {
            const std::ptrdiff_t count = std::min(step, ny - s);
            // A block whose outputs are all dropped need not be computed.
            if (s + count <= skip) continue;
            // Block for outputs s .. s + step - 1: inputs s - (taps - 1) ..
            // s + step - 1, zero outside the signal.
            const std::ptrdiff_t first = s - (taps_ - 1);
            for (std::ptrdiff_t j = 0; j < size_; ++j) {
                const std::ptrdiff_t i = first + j;
                in[j] = (i >= 0 && i < nx) ? x[static_cast<std::size_t>(i)] : 0.0;
            }
            fftw_execute(forward_.get());
            fftw_complex* f = freq_.get();
            const fftw_complex* k = kernel_.get();
            for (int b = 0; b < bins_; ++b) {
                const double re = f[b][0] * k[b][0] - f[b][1] * k[b][1];
                const double im = f[b][0] * k[b][1] + f[b][1] * k[b][0];
                f[b][0] = re;
                f[b][1] = im;
            }
            fftw_execute(inverse_.get());
            const std::ptrdiff_t from = std::max(s, skip);
            const double* block = in + (taps_ - 1);
            // The blocks' kept outputs follow each other: appended in order.
            out.insert(out.end(), block + (from - s), block + count);
        }
        return out;
    }

private:
    int taps_;
    int size_;
    int bins_;
    std::unique_ptr<double, FftwFree> time_;
    std::unique_ptr<fftw_complex, FftwFree> freq_;
    std::unique_ptr<fftw_complex, FftwFree> kernel_;
    PlanPtr forward_;
    PlanPtr inverse_;
};

// 32768-point blocks give 24577 outputs each for the 8192-tap kernel.
constexpr int FFT_SIZE = 32768;

// The full convolution has the unit tap's copy of x[k] at k + 4095; dropping
// 8192 samples and prepending 4097 zeros puts it back at k.
constexpr int ADVANCE = 8192;
constexpr int DELAY = 4097;

// The convolver of the high-pass kernel at low_cutoff Hz.
FftConvolver make_convolver(int low_cutoff) {
    std::vector<double> h(HIGHPASS_KERNEL_TAPS);
    make_highpass_kernel(std::span<double, HIGHPASS_KERNEL_TAPS>(h.data(), h.size()), low_cutoff * 5e-5);
    return FftConvolver(h, FFT_SIZE);
}

}  // namespace

BandPassFilter::BandPassFilter(int low_cutoff, int high_cutoff)
    : low_cutoff_(low_cutoff), high_cutoff_(high_cutoff) {}

void BandPassFilter::filter(MultiChannelSignal& x) {
    std::cout << "BPF low_cutoff: " << low_cutoff_ << " Hz\thigh_cutoff: " << high_cutoff_ << " Hz\n";
    FftConvolver convolver = make_convolver(low_cutoff_);
    // Channel by channel, so that a long recording holds only one channel's
    // output at a time besides the signal itself.
    for (std::vector<double>& channel : x) channel = convolver.convolve(channel, ADVANCE, DELAY);
}

void BandPassFilter::filter_into_signal(const MultiChannelSignal& x) {
    std::cout << "BPF low_cutoff: " << low_cutoff_ << " Hz\thigh_cutoff: " << high_cutoff_ << " Hz\n";
    FftConvolver convolver = make_convolver(low_cutoff_);
    MultiChannelSignal filtered;
    filtered.reserve(x.size());
    for (const std::vector<double>& channel : x) filtered.push_back(convolver.convolve(channel, ADVANCE, DELAY));
    signal_ = std::move(filtered);
}
