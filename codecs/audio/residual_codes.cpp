// The residual codes' model state and the two entries, which pick the form
// the run's kernels ask for (the forms are in residual_codes_reference.cpp
// and residual_codes_fast.cpp).
#include "codecs/audio/residual_codes.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "codecs/audio/residual_code_loops.h"
#include "modelling/model_helpers.h"

namespace px {

void ResidualCodeModel::reset() {
  // 32768 of 65536 is an even chance for every node and run decision.
  std::fill(std::begin(node_probs), std::end(node_probs), uint16_t{32768});
  std::fill(std::begin(run_probs), std::end(run_probs), uint16_t{32768});
  init_apm_rows(node_apm, 64, 9, 512, 511);
}

Status decode_residual_codes(ResidualCodeModel* models, uint32_t channels, const uint8_t* in,
                             const uint8_t* end, uint8_t* codes, uint32_t count, Kernels kernels,
                             uint32_t& used) {
  used = 0;
  if (count == 0) return Status::ok;
  // Stereo frames off the reference level take the paired loop, which decodes both channels'
  // decisions interleaved; mono frames and the reference level go channel by channel below.
  if (channels == 2 && !kernels.reference())
    return paired_residual_codes(models, in, end, codes, count, kernels, used);
  for (uint32_t c = 0; c < channels; ++c) {
    uint32_t n = 0;
    // Each channel's stream starts right after the previous one, byte count included: if channel 0
    // takes 100 bytes, channel 1 reads from in + 100. Its codes go to codes + c count.
    const Status s =
        kernels.reference()
            ? plain_residual_codes(models[c], in + used, end, codes + c * count, count, n)
            : fast_residual_codes(models[c], in + used, end, codes + c * count, count, kernels, n);
    // The channels decoded before the failing one keep their codes and models.
    if (s != Status::ok) return s;
    used += n;
  }
  return Status::ok;
}

void decode_residuals(int32_t* residuals, uint32_t count, const uint8_t* codes, BitReader& bits,
                      Kernels kernels) {
  if (kernels.reference())
    plain_residuals(residuals, count, codes, bits);
  else
    fast_residuals(residuals, count, codes, bits);
}

}  // namespace px
