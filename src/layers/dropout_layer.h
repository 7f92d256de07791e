// DropoutLayer: inverted dropout between layers. It holds its probability and,
// when given a seed, the generator its masks' keys come from; each forward pass
// builds one DropoutOp, which draws its mask in training steps and passes values
// through when the runtime evaluates.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kernels/engine_rng.h"
#include "layers/layer.h"

namespace zorvane::layers {

using autograd::Tape;
using autograd::Tensor;

class DropoutLayer : public core::Layer {
public:
    // `p` in [0, 1], else std::invalid_argument. With a seed, the masks' keys come
    // from a generator of the layer's own, seeded with it; else from the engine's.
    explicit DropoutLayer(float p = 0.5f, std::optional<std::uint32_t> seed = std::nullopt);

    Tensor* forward(Tape* tape, Tensor* input) override;
    float p() const { return p_; }

private:
    float p_;
    std::shared_ptr<kernels::EngineRng> keys_;  // null: the engine generator
};

}  // namespace zorvane::layers
