// Small pure rules of the utterance session, named so they can be checked on their own.
#pragma once

#include <cstdint>

namespace le {
namespace utt {

// LE_UTT_HYBRID's value: on when set, non-empty and not exactly "0".
bool hybridFromEnv(const char* value);

// The silence timeout in milliseconds: seconds × 1000, 0 → 600, negative or NaN → −1 (off).
double timeoutMs(double seconds);

// Weight of the starting offset in ramp frame N − L + 1 of N: (N−1)/N, …, 1/N, 0.
float rampWeight(int total, int left);

}  // namespace utt
}  // namespace le
