// Checks of the generated demo kit (tools/make_demo_kit.py): every model honours its declared
// contract in ONNX Runtime, the standard director reproduces the prior when the keypoints agree
// and opens the drawn mouth when the lip keypoints part, the speech networks open the lips with
// loudness and close them in silence, and the IMX container carries the bundle byte for byte.
// Writes contact_sheet.png into the kit directory.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <onnxruntime_cxx_api.h>

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "render/corvadyn_domain.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include "stb_image.h"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include "stb_image_write.h"
#pragma GCC diagnostic pop

#include "render/int8conv_vnni.h"

namespace {

// The kit the build generated, or another one named by LE_DEMO_KIT (for example a 1920x1080,
// crop 512 kit made by hand with tools/make_demo_kit.py).
const std::string kKit = [] {
  // An LE_DEMO_KIT that is set but empty counts as unset, so the path compiled in by the build is
  // used.
  const char* e = std::getenv("LE_DEMO_KIT");
  return std::string(e && *e ? e : LE_DEMO_KIT_DIR);
}();

// Joins with a single slash, so rel must be relative to the kit root.
std::string kit(const std::string& rel) { return kKit + "/" + rel; }

// A file that cannot be opened gives an empty string rather than an error. Binary mode matters
// because float arrays, WAV data and the IMX container are read through here too.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

template <typename T>
std::vector<T> readArray(const std::string& path) {
  // The element count comes from the file size: 504 bytes read as float give 126 values. Trailing
  // bytes too few for a whole T are dropped, and a missing file gives an empty vector.
  std::string bytes = readText(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Returns -1 when stat fails, so a missing file differs from an empty one and cannot match an
// expected byte count.
int64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// First number after "key": in a flat JSON text; NaN when absent.
double jsonNumber(const std::string& text, const std::string& key) {
  // The quotes are part of the search, so looking for "h" does not stop inside "M_src_h". Nesting
  // is ignored and the first match in the text wins.
  size_t p = text.find("\"" + key + "\"");
  if (p == std::string::npos) return std::nan("");
  p = text.find(':', p);
  if (p == std::string::npos) return std::nan("");
  return std::strtod(text.c_str() + p + 1, nullptr);
}

// The sizes the expected shapes and byte counts below are derived from. h is the width of the a2x
// encoder and decoder state and comes from a2x_meta.json; the other four come from the bundle
// manifest.
struct KitInfo {
  int W, H, crop, NT, h;
};

// Reads both JSON files on the first call and keeps the result for the whole process, so all the
// tests work from the same sizes.
const KitInfo& info() {
  static const KitInfo k = [] {
    std::string m = readText(kit("bundle/manifest.json"));
    std::string meta = readText(kit("a2x/a2x_meta.json"));
    return KitInfo{static_cast<int>(jsonNumber(m, "W")), static_cast<int>(jsonNumber(m, "H")),
                   static_cast<int>(jsonNumber(m, "crop")), static_cast<int>(jsonNumber(m, "NT")),
                   static_cast<int>(jsonNumber(meta, "h"))};
  }();
  return k;
}

std::vector<float> halvesToFloats(const uint16_t* p, size_t n) {
  std::vector<float> out(n);
  // _cvtsh_ss widens one half float with the F16C instruction, so the machine running the tests
  // must support it.
  for (size_t i = 0; i < n; ++i) out[i] = _cvtsh_ss(p[i]);
  return out;
}

// One ONNX Runtime environment serves every session here. As a function static it is built on
// first use and outlives the sessions, which are locals of the tests and helpers.
Ort::Env& env() {
  static Ort::Env e(ORT_LOGGING_LEVEL_WARNING, "kit_test");
  return e;
}

Ort::Session open(const std::string& path) {
  Ort::SessionOptions o;
  // One thread each way and no spinning: the tests open many models, and idle workers of one
  // session would otherwise compete with the next.
  o.SetIntraOpNumThreads(1);
  o.SetInterOpNumThreads(1);
  o.AddConfigEntry("session.intra_op.allow_spinning", "0");
  // Both registrations must come before the Session constructor, because the custom operators are
  // resolved while the graph loads. Without them a model that holds such nodes fails to open.
  le::registerInt8ConvVNNI(o);    // the int8 director's Int8ConvVNNI nodes
  le::registerCorvadynDomain(o);  // for the director with GridSampleFast baked in
  return Ort::Session(env(), path.c_str(), o);
}

// Runs a session on float inputs given with their shapes; returns every output as floats.
struct Feed {
  // name, shape and data are borrowed or copied as given: data points at the caller's vector,
  // whose length must match the product of shape.
  const char* name;
  std::vector<int64_t> shape;
  std::vector<float>* data;
};

// Wraps each input vector as a tensor without copying it, runs once, then copies the outputs into
// fresh vectors in the order of the names in outputs. The vectors behind the feeds must therefore
// stay alive and unresized until the call returns.
std::vector<std::vector<float>> run(Ort::Session& s, const std::vector<Feed>& feeds,
                                    const std::vector<const char*>& outputs) {
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<Ort::Value> values;
  std::vector<const char*> names;
  for (const Feed& f : feeds) {
    values.push_back(Ort::Value::CreateTensor<float>(mem, f.data->data(), f.data->size(),
                                                     f.shape.data(), f.shape.size()));
    names.push_back(f.name);
  }
  auto outs = s.Run(Ort::RunOptions{nullptr}, names.data(), values.data(), values.size(),
                    outputs.data(), outputs.size());
  std::vector<std::vector<float>> result;
  for (auto& v : outs) {
    auto ti = v.GetTensorTypeAndShapeInfo();
    size_t n = ti.GetElementCount();
    // Half-float outputs, such as trunk_out of the window trunk, are read as raw 16-bit patterns
    // and widened, so callers compare plain floats whatever precision the model emits.
    if (ti.GetElementType() == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16) {
      result.push_back(halvesToFloats(v.GetTensorData<uint16_t>(), n));
    } else {
      const float* p = v.GetTensorData<float>();
      result.emplace_back(p, p + n);
    }
  }
  return result;
}

// ------------------------------------------------------------------------------------ contracts

constexpr auto kF32 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr auto kF16 = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;

// type defaults to 32-bit float, so a table row names a type only where it differs.
struct Port {
  std::string name;
  std::vector<int64_t> shape;  // -1: a symbolic dimension
  ONNXTensorElementDataType type = kF32;
};

// Ports are listed in the model's own order, since expectPorts compares them by index.
struct Contract {
  std::string file;
  std::vector<Port> in, out;
};

// Builds the table of expected ports. Crop and h are taken from the kit's JSON, so the same table
// fits a kit of another size. The director variants share one signature and differ only in file
// and batch size b.
std::vector<Contract> contracts() {
  const int64_t c = info().crop, h = info().h;
  auto director = [&](const std::string& file, int64_t b) {
    return Contract{file,
                    {{"pooled64", {b, 64, 32, 32}},
                     {"P_rgb", {b, 3, c, c}},
                     {"kp_driving", {b, 21, 3}},
                     {"kp_source", {b, 21, 3}}},
                    {{"rgb", {b, 3, c, c}}}};
  };
  std::vector<Contract> t = {
      director("bundle/model_b1.onnx", 1),
      director("bundle/model_b1_gsf.onnx", 1),
      director("bundle/model_b8.onnx", 8),
      director("bundle/model_b24_fp32.onnx", 24),
      director("bundle/model_b1_conv.onnx", 1),
      director("bundle/model_b1_int8.onnx", 1),
      director("bundle/model_render.onnx", 1),
      director("bundle_fs/model_b1.onnx", 1),
      {"bundle_fs/model_b1_fs.onnx",
       {{"fs_red", {1, 64, 64, 64}},
        {"pooled", {1, 64, 32, 32}},
        {"kd", {1, 21, 3}},
        {"ks", {1, 21, 3}}},
       {{"rgb", {1, 3, c, c}}}},
      {"bundle/fca_stream.onnx",
       {{"cond", {1, 5376}}, {"prev", {1, 63}}, {"h", {1, 1, 384}}},
       {{"m", {1, 63}}, {"hn", {1, 1, 384}}}},
  };
  // The two directories hold the same five models; the only difference in signature is the extra
  // wn output of the a2x_wn encoder.
  for (const char* dir : {"a2x", "a2x_wn"}) {
    std::string d = dir;
    Contract enc{d + "/a2x_enc_stream.onnx",
                 {{"feat", {1, -1, 12, 768}}, {"pos_window", {1, -1, h}}, {"attn", {1, 1, -1, -1}}},
                 {{"enc", {1, -1, h}}}};
    // Has to happen before the push_back below, which copies enc into the table.
    if (d == "a2x_wn") enc.out.push_back({"wn", {1, -1}});
    t.push_back(enc);
    t.push_back({d + "/a2x_dec.onnx",
                 {{"ctx_t", {1, h}}, {"prev", {1, 63}}, {"h", {1, 1, h}}},
                 {{"m", {1, 63}}, {"h_out", {1, 1, h}}}});
    t.push_back(
        {d + "/w2v.onnx", {{"input_values", {1, 128000}}}, {{"audio_emb", {12, 200, 768}}}});
    t.push_back({d + "/audio_encoder_fp16_window_trunk.onnx",
                 {{"input_values", {1, 32000}}},
                 {{"trunk_out", {1, 640, 400}, kF16}}});
    t.push_back(
        {d + "/audio_encoder_fp16_window_head.onnx", {{"x", {8, 640}}}, {{"emb", {8, 9216}}}});
  }
  t.push_back({"motion/hubert_student.onnx", {{"mel", {1, 80, 21}}}, {{"feat", {1, 20, 1024}}}});
  t.push_back({"motion/lmdm.onnx",
               {{"kp_cond", {1, 265}}, {"aud_cond", {1, 80, 1103}}},
               {{"pred", {1, 80, 265}}}});
  t.push_back({"motion/stitch.onnx", {{"x_s", {1, 63}}, {"x_d", {1, 63}}}, {{"y", {1, 63}}}});
  return t;
}

// Walks the tree under root and appends file paths relative to it, such as "drive/xs.f32". The
// order is whatever readdir gives, so callers sort before comparing. The ASSERT leaves only the
// current call: an unreadable directory is recorded as a failure and the listing stays short.
void listFiles(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st;
    ::stat((root + "/" + r).c_str(), &st);
    // stat follows symbolic links, so a linked directory is descended into and a linked file is
    // listed as a file.
    if (S_ISDIR(st.st_mode)) {
      listFiles(root, r, out);
    } else {
      out.push_back(r);
    }
  }
  closedir(d);
}

// Checks one side of a model, inputs or outputs. The two accessors hide which side it is, so the
// same loop serves both.
void expectPorts(const std::string& file, const char* what, const std::vector<Port>& want,
                 size_t count, const std::function<std::string(size_t)>& nameOf,
                 const std::function<Ort::TypeInfo(size_t)>& typeOf) {
  // Must come before the loop, which indexes want by the model's port number. On a mismatch only
  // this helper returns, and the caller goes on to the next side or model.
  ASSERT_EQ(count, want.size()) << file << ": " << what << " count";
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(nameOf(i), want[i].name) << file << ": " << what << " " << i;
    // Held in a variable because ts is a view into it; the type info has to live until the checks
    // below are done.
    Ort::TypeInfo ti = typeOf(i);
    auto ts = ti.GetTensorTypeAndShapeInfo();
    EXPECT_EQ(ts.GetElementType(), want[i].type) << file << ": " << want[i].name;
    // ONNX Runtime reports a symbolic dimension as -1, so a -1 in the table demands a dynamic axis
    // there and a fixed size fails.
    EXPECT_EQ(ts.GetShape(), want[i].shape) << file << ": " << want[i].name;
  }
}

TEST(KitModels, EveryModelDeclaresItsContract) {
  Ort::AllocatorWithDefaultOptions alloc;
  // the table covers every model the kit holds
  std::vector<std::string> files, listed;
  listFiles(kKit, "", files);
  // Keeps names ending in .onnx and passes over whatever lies inside a .lebundle directory.
  for (const std::string& f : files)
    if (f.size() > 5 && f.compare(f.size() - 5, 5, ".onnx") == 0 &&
        f.find(".lebundle/") == std::string::npos)
      listed.push_back(f);
  std::vector<std::string> declared;
  for (const Contract& c : contracts()) declared.push_back(c.file);
  std::sort(listed.begin(), listed.end());
  std::sort(declared.begin(), declared.end());
  // Compared as sorted lists, so the test fails both for a model nobody declared and for a
  // declared model the kit lacks.
  EXPECT_EQ(listed, declared);
  for (const Contract& c : contracts()) {
    SCOPED_TRACE(c.file);
    Ort::Session s = open(kit(c.file));
    // The allocated names are owned by temporary smart pointers, so each lambda copies the text
    // into a std::string before the pointer frees it.
    expectPorts(
        c.file, "input", c.in, s.GetInputCount(),
        [&](size_t i) { return std::string(s.GetInputNameAllocated(i, alloc).get()); },
        [&](size_t i) { return s.GetInputTypeInfo(i); });
    expectPorts(
        c.file, "output", c.out, s.GetOutputCount(),
        [&](size_t i) { return std::string(s.GetOutputNameAllocated(i, alloc).get()); },
        [&](size_t i) { return s.GetOutputTypeInfo(i); });
  }
}

// ------------------------------------------------------------------------------- member sizes

TEST(KitFiles, MembersHoldExactlyTheirCounts) {
  // Sizes are checked in bytes against shapes computed from the manifest, which catches a wrong
  // frame count as well as a wrong element type.
  const KitInfo& k = info();
  const int64_t NT = k.NT, c = k.crop;
  std::string meta = readText(kit("motion/meta.json"));
  const int64_t nt = static_cast<int64_t>(jsonNumber(meta, "nt"));
  const int64_t nEmo = static_cast<int64_t>(jsonNumber(meta, "n_emo"));
  EXPECT_EQ(nt, NT);
  EXPECT_EQ(static_cast<int64_t>(jsonNumber(meta, "n_src")), NT);
  struct Row {
    std::string file;
    int64_t bytes;
  };
  // Each size is elements times element width. A pooled64 frame is 64 x 32 x 32 halves, 65536 x 2
  // = 131072 bytes; a prior frame is 3 x c x c halves, 6 bytes per crop pixel; a paste transform
  // is 6 floats, 24 bytes; an fs_red frame is 64 x 64 x 64 halves, 524288 bytes. The bundle_fs
  // arrays hold 8 frames whatever NT is.
  const std::vector<Row> rows = {
      {"bundle/pooled64.f16", NT * 131072},
      {"bundle/P.f16", NT * c * c * 6},
      {"bundle/M.f32", NT * 24},
      {"bundle/xs_target.bin", NT * 63 * 4},
      {"bundle/drive/xs.f32",
       static_cast<int64_t>(jsonNumber(readText(kit("bundle/manifest.json")), "frames")) * 63 * 4},
      {"bundle/mask_512.u8", c * c},
      {"bundle_fs/fs_red.f16", 8 * 524288},
      {"bundle_fs/pooled64.f16", 8 * 131072},
      {"a2x/a2x_norm.f32", 126 * 4},
      {"a2x/xs_target.bin", NT * 63 * 4},
      {"motion/hubert_stft_window.bin", 512 * 4},
      {"motion/hubert_stft_binmat.bin", 20560 * 4},
      {"motion/hubert_fmean.bin", 1024 * 4},
      {"motion/hubert_fstd.bin", 1024 * 4},
      {"motion/emo.bin", nEmo * 8 * 4},
      {"motion/ch_xs_info.bin", 328 * 4},
      {"motion/ch_sc.bin", 63 * 4},
      {"motion/ch_eye_open.bin", 2 * 4},
      {"motion/ch_eye_ball.bin", 6 * 4},
      {"motion/v_min_max.bin", 530 * 4},
      {"motion/src_xs_info.bin", nt * 328 * 4},
      {"motion/xs_target.bin", nt * 63 * 4},
  };
  for (const Row& r : rows) EXPECT_EQ(fileSize(kit(r.file)), r.bytes) << r.file;
  // the positional table holds whole rows of h values, at least two
  int64_t pos = fileSize(kit("a2x/a2x_pos.f32"));
  // A missing file has size -1, which leaves a remainder of -1 and fails here too.
  EXPECT_EQ(pos % (k.h * 4), 0);
  EXPECT_GE(pos / (k.h * 4), 2);
  // the driver video in both forms, and a stamp that differs from the canvas
  EXPECT_GT(fileSize(kit("bundle/target_frames.mp4")), 0);
  // Frame files count from zero with six digits, so a kit of 50 frames ends with frame_000049.jpg.
  char last[64];
  std::snprintf(last, sizeof last, "bundle/target_frames/frame_%06d.jpg", k.NT - 1);
  EXPECT_GT(fileSize(kit(last)), 0);
  std::string m = readText(kit("bundle/manifest.json"));
  EXPECT_NE(m.find("\"le-bundle-v0\""), std::string::npos);
  // With a stamp equal to the canvas both scale factors in priorVsDriver would be 1, and the
  // rescaling of the paste transforms would go untested.
  EXPECT_NE(jsonNumber(m, "M_src_w"), k.W);
  EXPECT_NE(jsonNumber(m, "M_src_h"), k.H);
}

// ------------------------------------------------------------------------------- the director

// The identity arrays of the main bundle, as floats.
struct Bundle {
  // Kept as half-float bits; Director::set widens only the frame it needs.
  std::vector<uint16_t> pooled, prior;
  std::vector<float> target;
  Bundle(const std::string& dir)
      : pooled(readArray<uint16_t>(dir + "/pooled64.f16")),
        prior(readArray<uint16_t>(dir + "/P.f16")),
        target(readArray<float>(dir + "/xs_target.bin")) {}
};

// Loaded once and shared, as the prior is the largest array and several tests read it.
const Bundle& bundle() {
  static const Bundle b(kit("bundle"));
  return b;
}

// One standard director with its input buffers.
class Director {
 public:
  // Buffers are sized for the whole batch, 64 x 32 x 32 = 65536 pooled values per sample, and
  // start at zero. A sample that set() has not filled is rendered from zeros, so every k below
  // batch should be set before render().
  Director(const std::string& file, int batch)
      : s_(open(kit(file))),
        b_(batch),
        c_(info().crop),
        pooled_(static_cast<size_t>(batch) * 65536),
        prior_(static_cast<size_t>(batch) * 3 * c_ * c_),
        kd_(static_cast<size_t>(batch) * 63),
        ks_(kd_.size()) {}

  // Sample k shows source frame si with source keypoints ks and driving keypoints kd.
  void set(int k, int si, const float* ks, const float* kd) {
    // Copies everything into the batch buffers, so ks and kd may be temporaries. Neither k nor si
    // is range checked: k must be below the batch size and si below NT.
    const size_t pl = 3 * static_cast<size_t>(c_) * c_;
    auto p = halvesToFloats(bundle().pooled.data() + static_cast<size_t>(si) * 65536, 65536);
    std::copy(p.begin(), p.end(), pooled_.begin() + static_cast<size_t>(k) * 65536);
    auto q = halvesToFloats(bundle().prior.data() + si * pl, pl);
    std::copy(q.begin(), q.end(), prior_.begin() + k * pl);
    std::copy(ks, ks + 63, ks_.begin() + k * 63);
    std::copy(kd, kd + 63, kd_.begin() + k * 63);
  }
  // Mutable on purpose: the identity test flips the signs in place and renders again without
  // another set().
  std::vector<float>& pooled() { return pooled_; }
  const std::vector<float>& prior() const { return prior_; }

  // The feeds point at the member buffers, so each call sees their current contents. The shapes
  // carry b_ as the first dimension, which must be the batch size the model was exported with.
  std::vector<float> render() {
    const int64_t b = b_, c = c_;
    return run(s_,
               {{"pooled64", {b, 64, 32, 32}, &pooled_},
                {"P_rgb", {b, 3, c, c}, &prior_},
                {"kp_driving", {b, 21, 3}, &kd_},
                {"kp_source", {b, 21, 3}, &ks_}},
               {"rgb"})[0];
  }

 private:
  Ort::Session s_;
  int b_, c_;
  // Member order matters to the constructor: c_ is initialised before prior_ is sized with it, and
  // kd_ before ks_ takes its size.
  std::vector<float> pooled_, prior_, kd_, ks_;
};

// Loops over the length of a, so b must be at least as long.
float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0.f;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// batch has to equal the fixed first dimension of the named model.
struct BatchCase {
  const char* file;
  int batch;
};

class DirectorIdentity : public ::testing::TestWithParam<BatchCase> {};

TEST_P(DirectorIdentity, ReturnsThePriorWhenTheKeypointsAgree) {
  const BatchCase bc = GetParam();
  Director d(bc.file, bc.batch);
  const int NT = info().NT;
  for (int k = 0; k < bc.batch; ++k) {
    // Steps through the source frames by 7, so samples 0, 1 and 2 show frames 3, 10 and 17 when NT
    // is larger than that. Different frames in the slots make a model that mixes up its samples
    // fail the comparison with the prior.
    int si = (k * 7 + 3) % NT;
    const float* kp = &bundle().target[static_cast<size_t>(si) * 63];
    // The same pointer serves as source and driving keypoints, which means no motion at all.
    d.set(k, si, kp, kp);
  }
  std::vector<float> out = d.render();
  ASSERT_EQ(out.size(), d.prior().size());
  EXPECT_LE(maxAbsDiff(out, d.prior()), 1e-3f);
  // the pooled features still reach the output (a small tint)
  for (float& v : d.pooled()) v = -v;
  std::vector<float> flipped = d.render();
  // The pair of bounds belongs together: a change above 1e-5 shows the pooled input is really
  // connected, and staying within 1e-3 of the prior shows it remains a tint.
  EXPECT_GT(maxAbsDiff(out, flipped), 1e-5f);
  EXPECT_LE(maxAbsDiff(flipped, d.prior()), 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(Batches, DirectorIdentity,
                         ::testing::Values(BatchCase{"bundle/model_b1.onnx", 1},
                                           BatchCase{"bundle/model_b8.onnx", 8},
                                           BatchCase{"bundle/model_b24_fp32.onnx", 24}));

// Row numbers among the 21 keypoints. Row r holds its x at index 3r, y at 3r + 1 and z at 3r + 2,
// and y grows downwards.
const int kLipUpper[] = {6, 17, 19};
const int kLipLower[] = {12, 14, 20};

// Lip keypoints parted by `open` (crop coordinates): lower lip down, upper lip up a little.
std::vector<float> partLips(const float* kp, float open) {
  // With open = 0.07 the lower lip moves down by 0.07 and the upper lip up by 0.0315, widening the
  // gap by 0.1015. A negative value presses the lips together: -0.02 lifts the lower lip by 0.02
  // and lowers the upper one by 0.009.
  std::vector<float> out(kp, kp + 63);
  for (int r : kLipUpper) out[3 * r + 1] -= 0.45f * open;
  for (int r : kLipLower) out[3 * r + 1] += open;
  return out;
}

struct Rect {
  int x0, y0, x1, y1;
};

// The mouth region: the lip keypoints' bounding box with a margin, in crop pixels.
Rect mouthRect(const float* kp, int crop) {
  // Starting values beyond any coordinate, so the first keypoint replaces all four.
  float ax = 1e9f, bx = -1e9f, ay = 1e9f, by = -1e9f;
  for (int r : {6, 12, 14, 17, 19, 20}) {
    ax = std::min(ax, kp[3 * r]);
    bx = std::max(bx, kp[3 * r]);
    ay = std::min(ay, kp[3 * r + 1]);
    by = std::max(by, kp[3 * r + 1]);
  }
  // Maps -1..1 to 0..crop: at crop 512 a coordinate of 0.25 becomes 1.25 x 256 = pixel 320.
  auto px = [crop](float a) { return static_cast<int>(std::lround((a + 1.f) * crop / 2.f)); };
  // The margin below the mouth is twice the one above, leaving room for the lower lip, which moves
  // further. Nothing is clamped, so the mouth must sit far enough from the crop's edge.
  return {px(ax - 0.06f), px(ay - 0.03f), px(bx + 0.06f), px(by + 0.06f)};
}

// Expects planar RGB, one whole plane per colour. The rectangle excludes x1 and y1, must lie
// inside the crop and must hold at least one pixel, since the sum is divided by the count.
double meanLuma(const float* rgb, int crop, const Rect& r) {
  const size_t plane = static_cast<size_t>(crop) * crop;
  double s = 0;
  int n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) {
      size_t i = static_cast<size_t>(y) * crop + x;
      s += 0.299 * rgb[i] + 0.587 * rgb[plane + i] + 0.114 * rgb[2 * plane + i];
      ++n;
    }
  return s / n;
}

// Converts one planar crop to interleaved bytes and places it in the sheet with its left edge at
// column x0. The sheet needs at least crop rows and x0 + crop columns. Values are clamped, then
// rounded to nearest: 0.5 becomes 128.
void toRgb8(const float* planar, int crop, std::vector<uint8_t>& sheet, int sheetW, int x0) {
  const size_t plane = static_cast<size_t>(crop) * crop;
  for (int y = 0; y < crop; ++y)
    for (int x = 0; x < crop; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        float v = planar[ch * plane + static_cast<size_t>(y) * crop + x];
        sheet[(static_cast<size_t>(y) * sheetW + x0 + x) * 3 + ch] =
            static_cast<uint8_t>(std::clamp(v, 0.f, 1.f) * 255.f + 0.5f);
      }
}

// Renders the same source frame three times, changing only the driving keypoints, so any
// difference between the images comes from the lip motion.
TEST(DirectorMouth, PartedLipsDarkenTheMouthAndLeaveTheEyes) {
  const int crop = info().crop, si = 3;
  const float* kp = &bundle().target[static_cast<size_t>(si) * 63];
  Director d("bundle/model_b1.onnx", 1);
  d.set(0, si, kp, kp);
  const std::vector<float> closed = d.render();
  std::vector<float> kd = partLips(kp, 0.07f);
  d.set(0, si, kp, kd.data());
  const std::vector<float> opened = d.render();
  kd = partLips(kp, -0.02f);
  d.set(0, si, kp, kd.data());
  const std::vector<float> pressed = d.render();

  const Rect mouth = mouthRect(kp, crop);
  const double lc = meanLuma(closed.data(), crop, mouth);
  const double lo = meanLuma(opened.data(), crop, mouth);
  const double lp = meanLuma(pressed.data(), crop, mouth);
  // Luma runs from 0 to 1 here, so the opened mouth must darken its region by at least 8 % of full
  // scale.
  EXPECT_LT(lo, lc - 0.08) << "closed " << lc << " open " << lo;
  std::fprintf(stderr, "[kit] mouth luma: closed %.3f, open %.3f, pressed %.3f\n", lc, lo, lp);
  // Pressing has to move the luma the other way. A model that darkened the mouth for any motion,
  // whatever its sign, would pass the check above and fail this one.
  EXPECT_GT(lp, lc) << "closed " << lc << " pressed " << lp;
  // the warp is local: the upper half of the crop (eyes, brows, hair) does not change
  const size_t plane = static_cast<size_t>(crop) * crop;
  // Rows are stored from the top, so the first half of each plane is the upper half of the crop;
  // far ends up as the largest change found there over all three colours.
  float far = 0.f;
  for (int ch = 0; ch < 3; ++ch)
    for (size_t i = 0; i < plane / 2; ++i)
      far = std::max(far, std::fabs(opened[ch * plane + i] - closed[ch * plane + i]));
  EXPECT_LT(far, 1e-3f);
  // Written as a positive condition so that a NaN fails it as well.
  for (float v : opened) ASSERT_TRUE(v >= 0.f && v <= 1.f);

  // contact sheet: driver frame, prior crop, closed and open renders
  int w = 0, h = 0, n = 0;
  char name[64];
  std::snprintf(name, sizeof name, "bundle/target_frames/frame_%06d.jpg", si);
  // The last argument forces three channels, whatever the file holds, which the 3-byte copies
  // below depend on. The buffer belongs to stb_image and is released by stbi_image_free after the
  // copy.
  uint8_t* frame = stbi_load(kit(name).c_str(), &w, &h, &n, 3);
  ASSERT_NE(frame, nullptr);
  // Scales the driver frame to the height of the crops. A 1920 x 1080 frame with crop 512 becomes
  // 910 pixels wide, and three crops beside it make a sheet of 2446.
  const int fw = w * crop / h, sheetW = fw + 3 * crop;
  std::vector<uint8_t> sheet(static_cast<size_t>(sheetW) * crop * 3, 0);
  for (int y = 0; y < crop; ++y)
    for (int x = 0; x < fw; ++x) {
      // Nearest-neighbour lookup at pixel centres, in integers: in that example column 0 reads
      // source column 1920 / 1820 = 1 and column 909 reads 1918.
      int sx = std::min(w - 1, (2 * x + 1) * w / (2 * fw));
      int sy = std::min(h - 1, (2 * y + 1) * h / (2 * crop));
      std::memcpy(&sheet[(static_cast<size_t>(y) * sheetW + x) * 3],
                  &frame[(static_cast<size_t>(sy) * w + sx) * 3], 3);
    }
  stbi_image_free(frame);
  toRgb8(d.prior().data(), crop, sheet, sheetW, fw);
  toRgb8(closed.data(), crop, sheet, sheetW, fw + crop);
  toRgb8(opened.data(), crop, sheet, sheetW, fw + 2 * crop);
  const std::string png = kit("contact_sheet.png");
  // Overwrites the sheet of an earlier run, and needs the kit directory to be writable.
  ASSERT_NE(stbi_write_png(png.c_str(), sheetW, crop, 3, sheet.data(), sheetW * 3), 0);
  EXPECT_GT(fileSize(png), 0);
}

// Mean absolute difference (0..255) between the prior crop of source frame si and the driver
// frame sampled bilinearly where the paste transform (rescaled to the canvas, moved by dx)
// puts each crop pixel.
double priorVsDriver(int si, double dx) {
  const KitInfo& k = info();
  std::string m = readText(kit("bundle/manifest.json"));
  // The transforms were stamped for a source of M_src_w x M_src_h; these factors carry them to the
  // canvas. A 1920 canvas with a 960 stamp would give sx = 2.
  const double sx = k.W / jsonNumber(m, "M_src_w"), sy = k.H / jsonNumber(m, "M_src_h");
  auto M = readArray<float>(kit("bundle/M.f32"));
  // Six floats per frame, a 2 x 3 matrix stored by rows: the first three give x from (u, v, 1),
  // the last three give y.
  const float* t = &M[static_cast<size_t>(si) * 6];
  int w = 0, h = 0, n = 0;
  char name[64];
  std::snprintf(name, sizeof name, "bundle/target_frames/frame_%06d.jpg", si);
  uint8_t* img = stbi_load(kit(name).c_str(), &w, &h, &n, 3);
  // A frame that cannot be read returns an error far above the limit, so the caller fails instead
  // of skipping it.
  if (!img) return 1e9;
  const int c = k.crop;
  const size_t plane = static_cast<size_t>(c) * c;
  const uint16_t* P = bundle().prior.data() + static_cast<size_t>(si) * 3 * plane;
  double err = 0;
  int count = 0;
  // Every fourth pixel in each direction, a sixteenth of the crop, is enough for a mean.
  for (int v = 0; v < c; v += 4)
    for (int u = 0; u < c; u += 4) {
      // sx scales the whole x row, translation included, and sy the y row; dx is added afterwards,
      // so it is measured in canvas pixels.
      double x = sx * (t[0] * u + t[1] * v + t[2]) + dx, y = sy * (t[3] * u + t[4] * v + t[5]);
      int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
      // The bilinear sample reads a 2 x 2 block, so a point whose right or lower neighbour falls
      // outside the frame is left out of the mean.
      if (x0 < 0 || y0 < 0 || x0 + 1 >= w || y0 + 1 >= h) continue;
      double fx = x - x0, fy = y - y0;
      for (int ch = 0; ch < 3; ++ch) {
        auto at = [&](int xx, int yy) { return img[(static_cast<size_t>(yy) * w + xx) * 3 + ch]; };
        // Blends along x on both rows, then between the rows. With fx = 0.25 the left pixel weighs
        // 0.75 and the right one 0.25.
        double d = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                   fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
        // The prior is stored as 0..1, so it is scaled to the byte range of the JPEG.
        err += std::fabs(d - 255.0 * _cvtsh_ss(P[ch * plane + static_cast<size_t>(v) * c + u]));
        ++count;
      }
    }
  stbi_image_free(img);
  // Avoids dividing by zero when no point lands in the frame. The result is then 0 for both calls
  // in the test below, and its strict comparison fails.
  return err / std::max(count, 1);
}

TEST(KitFiles, PasteTransformsPutTheCropWhereTheFaceSits) {
  // First, middle and last frame, so an index slip that grows along the clip shows up.
  for (int si : {0, info().NT / 2, info().NT - 1}) {
    const double onFace = priorVsDriver(si, 0.0);
    const double shifted = priorVsDriver(si, 4.0);
    std::fprintf(stderr, "[kit] si %d: prior vs driver %.2f on the face, %.2f moved 4 px\n", si,
                 onFace, shifted);
    EXPECT_LT(onFace, 2.0) << "si " << si;
    // A low error alone could come from a flat picture that matches anywhere. Demanding that a
    // shift of 4 pixels raises it by half shows that the position itself is being measured.
    EXPECT_GT(shifted, 1.5 * onFace) << "si " << si;
  }
}

TEST(DirectorFeatureSynth, ReproducesTheSmallPriorWhenTheKeypointsAgree) {
  const int crop = info().crop;
  const std::string dir = kit("bundle_fs");
  auto fs = readArray<uint16_t>(dir + "/fs_red.f16");
  auto pooled = readArray<uint16_t>(dir + "/pooled64.f16");
  auto prior = readArray<uint16_t>(dir + "/P.f16");
  auto target = readArray<float>(dir + "/xs_target.bin");
  // Must stay below 8, the number of frames the bundle_fs arrays hold.
  const int si = 5;
  const size_t pl = 3 * static_cast<size_t>(crop) * crop;
  // One fs_red frame is 64 x 64 x 64 = 262144 values, so frame 5 starts at 1310720.
  std::vector<float> f = halvesToFloats(fs.data() + si * 262144, 262144);
  std::vector<float> p = halvesToFloats(pooled.data() + si * 65536, 65536);
  std::vector<float> kp(target.begin() + si * 63, target.begin() + si * 63 + 63);
  std::vector<float> kd = kp;
  Ort::Session s = open(dir + "/model_b1_fs.onnx");
  std::vector<float> out = run(s,
                               {{"fs_red", {1, 64, 64, 64}, &f},
                                {"pooled", {1, 64, 32, 32}, &p},
                                {"kd", {1, 21, 3}, &kd},
                                {"ks", {1, 21, 3}, &kp}},
                               {"rgb"})[0];
  std::vector<float> ref = halvesToFloats(prior.data() + si * pl, pl);
  ASSERT_EQ(out.size(), ref.size());
  double err = 0;
  // Judged by the mean and not the maximum, because a coarse copy can be far off at single pixels
  // along sharp edges.
  for (size_t i = 0; i < out.size(); ++i) err += std::fabs(out[i] - ref[i]);
  EXPECT_LT(err / out.size(), 0.03);  // a 64 x 64 copy of the prior, upsampled
  for (float v : out) ASSERT_TRUE(v >= 0.f && v <= 1.f);
}

// ------------------------------------------------------------------------------ speech to lips

std::vector<float> readWav16(const std::string& path) {
  // Walks the RIFF chunks and returns the data chunk as floats in -1..1. The fmt chunk is not
  // looked at: the file has to be 16-bit mono PCM. A missing file or one without data gives an
  // empty vector.
  std::string b = readText(path);
  // Skips the 12-byte RIFF/WAVE header; each chunk after it starts with a 4-byte id and a 4-byte
  // length.
  size_t p = 12;
  while (p + 8 <= b.size()) {
    uint32_t len;
    std::memcpy(&len, &b[p + 4], 4);
    if (b.compare(p, 4, "data") == 0) {
      // The length field is limited to the bytes really present, so a truncated file yields its
      // shorter content.
      std::vector<float> out(std::min<size_t>(len, b.size() - p - 8) / 2);
      for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, &b[p + 8 + 2 * i], 2);
        out[i] = v / 32768.f;
      }
      return out;
    }
    // RIFF pads chunks to an even length: one with 5 bytes of content takes 8 + 5 + 1 = 14 bytes.
    p += 8 + len + (len & 1);
  }
  return {};
}

// Samples [start, start + n) of x, zero padded, normalised to zero mean and unit variance.
std::vector<float> normalisedWindow(const std::vector<float>& x, size_t start, size_t n) {
  // Samples past the end of x stay zero and count in the mean and variance.
  std::vector<float> w(n, 0.f);
  for (size_t i = 0; i < n && start + i < x.size(); ++i) w[i] = x[start + i];
  double mean = std::accumulate(w.begin(), w.end(), 0.0) / n, var = 0;
  for (float v : w) var += (v - mean) * (v - mean);
  // The small constant keeps the scale finite for a window of pure silence, which stays all zeros.
  // In a mixed window the silent samples become -mean x scale, a small constant offset.
  float scale = 1.f / std::sqrt(static_cast<float>(var / n) + 1e-7f);
  for (float& v : w) v = static_cast<float>((v - mean) * scale);
  return w;
}

// pauses.wav opens with 1.2 s of silence: frames 0..29 are silent.
constexpr int kSilentFrames = 29;

struct Clip {
  std::vector<float> pcm, emb;  // emb: the legacy encoder's output for the first 8 s
  std::vector<float> rms;       // per 40 ms frame of the first 8 s
};

const Clip& clip() {
  // Built once because three tests use the clip and the encoder run behind emb is costly.
  static const Clip c = [] {
    Clip k;
    k.pcm = readWav16(kit("speech/pauses.wav"));
    // 128000 samples are 200 frames of 640, or 8 s at 16 kHz.
    std::vector<float> w = normalisedWindow(k.pcm, 0, 128000);
    Ort::Session s = open(kit("a2x/w2v.onnx"));
    k.emb = run(s, {{"input_values", {1, 128000}, &w}}, {"audio_emb"})[0];
    for (int f = 0; f < 200; ++f) {
      double e = 0;
      for (int i = 0; i < 640; ++i) {
        size_t j = static_cast<size_t>(f) * 640 + i;
        // Past the end of the clip the energy is zero, matching the zero padding of the encoder's
        // input.
        e += j < k.pcm.size() ? k.pcm[j] * k.pcm[j] : 0.0;
      }
      // Taken from the raw samples, not the normalised window, so the loudness threshold below is
      // a fraction of full scale.
      k.rms.push_back(static_cast<float>(std::sqrt(e / 640)));
    }
    return k;
  }();
  return c;
}

// Mean lower-lip opening (y offset of keypoint 12) over the silent lead-in and over the
// loud frames of the first 8 s.
void expectLipsFollowLoudness(const std::vector<float>& deltas, const char* engine) {
  // Shared by the a2x and fca tests. deltas must hold 200 rows of 63 offsets, one row per 40 ms
  // frame of clip().
  const Clip& c = clip();
  double silent = 0, loud = 0;
  int nl = 0;
  for (int f = 0; f < 200; ++f) {
    float open = deltas[static_cast<size_t>(f) * 63 + 3 * 12 + 1];
    float upper = deltas[static_cast<size_t>(f) * 63 + 3 * 6 + 1];
    // Silence sums absolute values, so jitter up and down cannot cancel out; loud frames keep
    // their sign, because there the lip must move down. The comparison takes frames 0 to 28,
    // leaving the one next to the speech out.
    if (f < kSilentFrames) silent += std::fabs(open);
    if (c.rms[f] > 0.05f) {
      loud += open;
      ++nl;
      EXPECT_LE(upper, 0.f) << engine << " frame " << f;  // the upper lip only rises
    }
  }
  // Guards the division below and makes sure the result rests on more than 20 loud frames, over
  // 0.8 s of sound.
  ASSERT_GT(nl, 20) << engine;
  EXPECT_LT(silent / kSilentFrames, 1e-3) << engine;
  EXPECT_GT(loud / nl, 0.015) << engine;
}

TEST(SpeechToLips, A2xEncoderAndDecoderOpenTheLipsWithLoudness) {
  const Clip& c = clip();
  const int T = 200, h = info().h;
  std::vector<float> feat(static_cast<size_t>(T) * 12 * 768);
  // Reorders the encoder output from layer, frame, channel to frame, layer, channel, the layout
  // feat expects. Layer 2 of frame 5 moves from row 2 x 200 + 5 = 405 to row 5 x 12 + 2 = 62.
  for (int g = 0; g < 12; ++g)
    for (int t = 0; t < T; ++t)
      std::memcpy(&feat[(static_cast<size_t>(t) * 12 + g) * 768],
                  &c.emb[(static_cast<size_t>(g) * 200 + t) * 768], 768 * sizeof(float));
  std::string meta = readText(kit("a2x/a2x_meta.json"));
  const int left = static_cast<int>(jsonNumber(meta, "left"));
  const int window = static_cast<int>(jsonNumber(meta, "window"));
  std::vector<float> attn(static_cast<size_t>(T) * T);
  // An additive mask: 0 lets frame i attend to frame j, minus infinity removes it. With left = 3
  // and window = 2, for example, row 5 would keep columns 2 to 7. Each row keeps its own diagonal
  // as long as neither value is negative.
  for (int i = 0; i < T; ++i)
    for (int j = 0; j < T; ++j)
      attn[static_cast<size_t>(i) * T + j] =
          (i - left <= j && j <= i + window) ? 0.f : -std::numeric_limits<float>::infinity();
  std::vector<float> pos = readArray<float>(kit("a2x/a2x_pos.f32"));
  // Keeps the first T rows of the table; if it has fewer, the rest is filled with zeros.
  pos.resize(static_cast<size_t>(T) * h);
  auto norm = readArray<float>(kit("a2x/a2x_norm.f32"));
  Ort::Session enc = open(kit("a2x/a2x_enc_stream.onnx"));
  std::vector<float> ctx = run(enc,
                               {{"feat", {1, T, 12, 768}, &feat},
                                {"pos_window", {1, T, h}, &pos},
                                {"attn", {1, 1, T, T}, &attn}},
                               {"enc"})[0];
  Ort::Session dec = open(kit("a2x/a2x_dec.onnx"));
  // The decoder is autoregressive: prev and state start at zero and each step feeds the next, so
  // frames must run in order.
  std::vector<float> prev(63, 0.f), state(static_cast<size_t>(h), 0.f), row(h);
  std::vector<float> deltas(static_cast<size_t>(T) * 63);
  for (int t = 0; t < T; ++t) {
    std::copy(ctx.begin() + static_cast<size_t>(t) * h,
              ctx.begin() + static_cast<size_t>(t + 1) * h, row.begin());
    auto o = run(dec, {{"ctx_t", {1, h}, &row}, {"prev", {1, 63}, &prev}, {"h", {1, 1, h}, &state}},
                 {"m", "h_out"});
    // prev keeps the network's raw output. The denormalised offsets go only to deltas, since
    // feeding those back would put the next step in the wrong units.
    prev = o[0];
    state = o[1];
    // norm holds 63 offsets followed by 63 scales: an output of 1.5 with scale 0.02 and offset
    // 0.01 gives 0.04.
    for (int j = 0; j < 63; ++j)
      deltas[static_cast<size_t>(t) * 63 + j] = prev[j] * norm[63 + j] + norm[j];
  }
  expectLipsFollowLoudness(deltas, "a2x");
}

TEST(SpeechToLips, FcaDecoderOpensTheLipsWithLoudness) {
  const Clip& c = clip();
  const int F = 200;
  // layers 4..9 averaged, minus the mean of the voiced frames, seven-frame context
  std::vector<float> feat(static_cast<size_t>(F) * 768, 0.f), mean(768, 0.f);
  int voiced = 0;
  for (int f = 0; f < F; ++f) {
    double e = 0;
    for (int ch = 0; ch < 768; ++ch) {
      float s = 0;
      // Six layers are summed, hence the division by 6 below.
      for (int l = 4; l <= 9; ++l) s += c.emb[(static_cast<size_t>(l) * 200 + f) * 768 + ch];
      feat[static_cast<size_t>(f) * 768 + ch] = s / 6.f;
      e += (s / 6.) * (s / 6.);
    }
    // Frames whose averaged features are all zero do not enter the mean; counting them would pull
    // it towards zero. The mean is still subtracted from every frame, these included.
    if (e > 0) {
      ++voiced;
      for (int ch = 0; ch < 768; ++ch) mean[ch] += feat[static_cast<size_t>(f) * 768 + ch];
    }
  }
  for (float& m : mean) m /= std::max(voiced, 1);
  Ort::Session s = open(kit("bundle/fca_stream.onnx"));
  std::vector<float> cond(5376), prev(63, 0.f), state(384, 0.f);
  std::vector<float> deltas(static_cast<size_t>(F) * 63);
  // One frame back and five ahead: 7 x 768 = 5376 values, the width of cond.
  const int offs[] = {-1, 0, 1, 2, 3, 4, 5};
  for (int f = 0; f < F; ++f) {
    for (int k = 0; k < 7; ++k) {
      // Repeats the edge frames: frame 0 sees 0, 0, 1, 2, 3, 4, 5, and frame 199 sees 198 once and
      // 199 six times.
      int g = std::clamp(f + offs[k], 0, F - 1);
      for (int ch = 0; ch < 768; ++ch)
        cond[k * 768 + ch] = feat[static_cast<size_t>(g) * 768 + ch] - mean[ch];
    }
    auto o =
        run(s, {{"cond", {1, 5376}, &cond}, {"prev", {1, 63}, &prev}, {"h", {1, 1, 384}, &state}},
            {"m", "hn"});
    // Unlike the a2x decoder, this output is used as offsets directly, with no denormalisation.
    prev = o[0];
    state = o[1];
    std::copy(prev.begin(), prev.end(), deltas.begin() + static_cast<size_t>(f) * 63);
  }
  expectLipsFollowLoudness(deltas, "fca");
}

TEST(SpeechToLips, ShortWindowPairCarriesTheFrameLoudness) {
  const Clip& c = clip();
  // a 2 s window over the end of the silent lead-in and the first words
  std::vector<float> w = normalisedWindow(c.pcm, 16000, 32000);
  Ort::Session trunk = open(kit("a2x/audio_encoder_fp16_window_trunk.onnx"));
  std::vector<float> x = run(trunk, {{"input_values", {1, 32000}, &w}}, {"trunk_out"})[0];
  ASSERT_EQ(x.size(), 640u * 400u);
  // steps 0..31 read only the silent 0.2 s; steps 100..380 read speech
  const int steps[8] = {0, 12, 24, 31, 100, 180, 260, 340};
  std::vector<float> rows(8 * 640);
  // Picks eight time steps out of a channel-first array and lays them out as rows for the head.
  // Channel 3 of step 100 sits at 3 x 400 + 100 = 1300 and goes to row 4, index 4 x 640 + 3 =
  // 2563.
  for (int r = 0; r < 8; ++r)
    for (int ch = 0; ch < 640; ++ch)
      rows[r * 640 + ch] = x[static_cast<size_t>(ch) * 400 + steps[r]];
  Ort::Session head = open(kit("a2x/audio_encoder_fp16_window_head.onnx"));
  std::vector<float> emb = run(head, {{"x", {8, 640}, &rows}}, {"emb"})[0];
  ASSERT_EQ(emb.size(), 8u * 9216u);
  // the silent rows carry only the window's DC offset after normalisation
  double quietest = 1e30, loudest = 0, silent = 0;
  // Reduces each embedding to its length, then keeps the largest of the four silent rows and both
  // extremes of the four speech rows.
  for (int r = 0; r < 8; ++r) {
    double n = 0;
    for (int j = 0; j < 9216; ++j) n += emb[r * 9216 + j] * emb[r * 9216 + j];
    n = std::sqrt(n);
    if (r < 4) {
      silent = std::max(silent, n);
    } else {
      quietest = std::min(quietest, n);
      loudest = std::max(loudest, n);
    }
  }
  // Without this floor, outputs that are all close to zero could meet the relative limits below.
  EXPECT_GT(loudest, 1.0);
  EXPECT_LT(silent, 0.05 * loudest);
  EXPECT_GT(quietest, silent);
}

TEST(SpeechToLips, MotionNetworksOpenTheLipsWithLoudness) {
  // log-mel frames at a speech level and at digital silence
  Ort::Session hub = open(kit("motion/hubert_student.onnx"));
  Ort::Session lm = open(kit("motion/lmdm.onnx"));
  Ort::Session st = open(kit("motion/stitch.onnx"));
  std::vector<float> code0 = readArray<float>(kit("motion/ch_xs_info.bin"));
  double opening[2];
  for (int loud = 0; loud < 2; ++loud) {
    // One constant level fills the whole spectrogram; log(1e-8), about -18.4, stands for digital
    // silence.
    std::vector<float> mel(80 * 21, loud ? -1.0f : std::log(1e-8f));
    std::vector<float> feat = run(hub, {{"mel", {1, 80, 21}, &mel}}, {"feat"})[0];
    ASSERT_EQ(feat.size(), 20u * 1024u);
    std::vector<float> aud(80 * 1103, 0.f), kp(265, 0.f);
    // The 20 feature frames are repeated four times to fill 80. They take the first 1024 of the
    // 1103 columns, and the other 79 stay zero.
    for (int f = 0; f < 80; ++f)
      std::copy(feat.begin() + (f % 20) * 1024, feat.begin() + (f % 20 + 1) * 1024,
                aud.begin() + f * 1103);
    // A ramp gives each column its own value, so a pass-through that shifts or swaps columns is
    // noticed.
    for (int j = 0; j < 265; ++j) kp[j] = 0.01f * j;
    std::vector<float> pred =
        run(lm, {{"kp_cond", {1, 265}, &kp}, {"aud_cond", {1, 80, 1103}, &aud}}, {"pred"})[0];
    ASSERT_EQ(pred.size(), 80u * 265u);
    // The first 202 columns must come back unchanged; the 63 keypoint values follow them, 202 + 63
    // = 265.
    for (int j = 0; j < 202; ++j) EXPECT_FLOAT_EQ(pred[40 * 265 + j], kp[j]);
    // Reads the y of keypoint 12, column 202 + 37 = 239, in frame 40, relative to the value that
    // was fed in.
    opening[loud] = pred[40 * 265 + 202 + 3 * 12 + 1] - kp[202 + 3 * 12 + 1];
  }
  EXPECT_NEAR(opening[0], 0.0, 1e-6);
  EXPECT_GT(opening[1], 0.02);
  // the stitching network keeps the driving keypoints' direction
  std::vector<float> xs(code0.begin() + 63, code0.begin() + 126), xd = xs;
  xd[3 * 12 + 1] += 0.05f;
  std::vector<float> y = run(st, {{"x_s", {1, 63}, &xs}, {"x_d", {1, 63}, &xd}}, {"y"})[0];
  // At least 0.04 of the 0.05 push must survive, while the untouched first coordinate has to stay
  // where it was.
  EXPECT_GT(y[3 * 12 + 1] - xs[3 * 12 + 1], 0.04f);
  EXPECT_NEAR(y[0], xs[0], 1e-6);
}

// ------------------------------------------------------------------------------ IMX container

TEST(KitImx, ContainerCarriesEveryBundleFileByteForByte) {
  const std::string c = readText(kit("bundle.imx"));
  ASSERT_GE(c.size(), 8u);
  // The explicit length of 4 keeps the NUL in the magic; a plain literal would stop after three
  // characters.
  ASSERT_EQ(c.compare(0, 4, std::string("IMX\0", 4)), 0);
  uint16_t version, count;
  // memcpy reads the fields at any alignment, in the host's little-endian order. Magic, version
  // and count take 8 bytes, so the entry table starts at offset 8.
  std::memcpy(&version, &c[4], 2);
  std::memcpy(&count, &c[6], 2);
  EXPECT_EQ(version, 2);
  std::vector<std::string> files;
  listFiles(kit("bundle"), "", files);
  ASSERT_EQ(count, files.size());
  size_t p = 8;
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    // Entries vary in length: a 2-byte name length, the name, then an 8-byte offset and an 8-byte
    // size. An entry for manifest.json takes 2 + 13 + 16 = 31 bytes. Each bound is checked before
    // the fields behind it are read.
    ASSERT_LE(p + 2, c.size());
    uint16_t len;
    std::memcpy(&len, &c[p], 2);
    std::string name = c.substr(p + 2, len);
    uint64_t off, size;
    ASSERT_LE(p + 2 + len + 16, c.size());
    std::memcpy(&off, &c[p + 2 + len], 8);
    std::memcpy(&size, &c[p + 2 + len + 8], 8);
    p += 2 + len + 16;
    // Offsets count from the start of the container, not from the end of the table.
    ASSERT_LE(off + size, c.size()) << name;
    // compare also fails when the lengths differ, so a stored file cut short or extended does not
    // pass.
    EXPECT_TRUE(c.compare(off, size, readText(kit("bundle/" + name))) == 0) << name;
    EXPECT_EQ(static_cast<int64_t>(size), fileSize(kit("bundle/" + name))) << name;
    names.push_back(name);
  }
  // The container's order and the directory's order need not agree, so only the sets of names are
  // compared. Together with the count this rules out a duplicated entry hiding a missing file.
  std::sort(names.begin(), names.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(names, files);
}

}  // namespace
