// Fuzz harness: the teeth borrow's JSON reader over an unterminated byte range, and the
// readers built on it (serve configuration, compose descriptor) with the masks a parsed
// descriptor drives.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/le_json.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pi.h"
#include "tests/tessera/lip_contour.h"

namespace {

// Side of the square masks; fromManifestJson and LipContour get the same value, so it must match
// the buffers of kCanvas * kCanvas bytes.
constexpr int kCanvas = 48;

// Lips around (0, 0.3), parted.
std::vector<float> keypoints() {
  // Holds 21 points of three floats; points not listed below, and every third coordinate, stay
  // zero.
  std::vector<float> kp(63, 0.0f);
  const float pts[6][3] = {{6, 0.0f, 0.25f},  {17, -0.1f, 0.26f}, {19, 0.1f, 0.26f},
                           {12, 0.0f, 0.36f}, {14, -0.1f, 0.35f}, {20, 0.1f, 0.35f}};
  for (const auto& p : pts) {
    // The table keeps the point index as a float: 17 writes kp[51] and kp[52].
    kp[3 * int(p[0])] = p[1];
    kp[3 * int(p[0]) + 1] = p[2];
  }
  return kp;
}

void masks(const le::tessera::UnifiedPi& pi) {
  static const std::vector<float> kp = keypoints();
  std::vector<uint8_t> full(kCanvas * kCanvas), boxed(kCanvas * kCanvas), del(kCanvas * kCanvas);
  pi.piU8(kp.data(), full.data());
  pi.piU8Boxed(kp.data(), boxed.data());
  const le::tessera::Box b = pi.supportBox(kp.data());
  // Compares only inside the half-open support box; boxed is not checked outside it.
  for (int y = b.y0; y < b.y1; ++y)
    for (int x = b.x0; x < b.x1; ++x)
      if (full[y * kCanvas + x] != boxed[y * kCanvas + x]) std::abort();
  const double canon[2] = {20.0, 30.0};
  int dy = 0, dx = 0;
  // Reuses boxed as the output buffer, so the comparison above has to come first.
  pi.piU8AndShift(kp.data(), canon, boxed.data(), &dy, &dx);
  const double tmpl[8] = {-1.5, 0, 0, -1.2, 1.5, 0, 0, 1.2};
  le::tessera::LipContour contour(kCanvas, 2.0f, tmpl, 4, pi.lip_idx.data(),
                                  static_cast<int>(pi.lip_idx.size()));
  contour.deliveredU8(kp.data(), pi, del.data());
  for (int i = 0; i < kCanvas * kCanvas; ++i)
    if (del[i] > full[i]) std::abort();  // the delivered mask never exceeds the pi
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* p = reinterpret_cast<const char*>(data);
  try {
    le::json::JParser parser(p, p + size);
    parser.val();
    // One past the last byte is a valid end position; a throw from val() skips this check.
    if (parser.pos() < p || parser.pos() > p + size) std::abort();
  } catch (const std::runtime_error&) {
  }
  const std::string text(p, size);
  // Each reader has its own try block, so one refusing the text does not keep the next from
  // running; exceptions other than runtime_error escape.
  try {
    const le::json::JVal v = le::json::parseJson(text, "fuzz");
    le::json::optStr(v, "format", "");
    le::json::reqNum(v, "n_donors", "fuzz");
  } catch (const std::runtime_error&) {
  }
  try {
    le::tessera::ServeConfig::fromHeadMemberJson(text);
  } catch (const std::runtime_error&) {
  }
  try {
    // The masks are drawn only when the descriptor parses.
    masks(le::tessera::UnifiedPi::fromManifestJson(text, kCanvas));
  } catch (const std::runtime_error&) {
  }
  return 0;
}
