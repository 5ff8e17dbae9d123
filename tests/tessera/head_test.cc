// Head weights (stored ZIP + pickle program) and the serve configuration: the valid forms load
// exactly, every refusal gives its text, and a file written by Python's own pickle and zipfile
// modules loads too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "pt_builder.h"
#include "tessera/le_tessera.h"
#include "tessera/le_tessera_pt.h"
#include "test_util.h"

namespace {

using le::tessera::HeadWeights;
using le::tessera::loadHeadPt;
using le::tessera::ServeConfig;
using le_test::throwText;
using namespace pt_test;

std::string loadText(const std::string& file) {
  // Gives the refusal's message, or "(no exception)" when the file loads, so an unexpected success
  // shows up as a text mismatch.
  return throwText([&] { loadHeadPt(bytes(file)); });
}

// Every parameter's values equal what the builder stored for it.
void expectValues(const HeadWeights& w, const std::vector<Param>& ps) {
  const le::tessera::HeadParam* hp = le::tessera::headParams();
  for (int i = 0; i < le::tessera::kHeadParamCount; ++i) {
    // Parameters are matched by name and not by position, so the builder's list may be in another
    // order or hold extra tensors.
    int src = -1;
    for (size_t j = 0; j < ps.size(); ++j)
      if (ps[j].name == hp[i].name) src = static_cast<int>(j);
    ASSERT_GE(src, 0);
    // hp[i].field is a pointer to a member of HeadWeights; this picks the matching weight vector
    // out of w.
    const std::vector<float>& v = w.*hp[i].field;
    // The size is asserted before the loop, so that a short vector fails here and a long one does
    // not pass on its first elements.
    ASSERT_EQ(static_cast<int64_t>(v.size()), numel(ps[src].shape)) << hp[i].name;
    for (size_t e = 0; e < v.size(); ++e)
      ASSERT_EQ(v[e], valueOf(src, static_cast<int64_t>(e))) << hp[i].name << " [" << e << "]";
  }
}

TEST(HeadPt, BuiltArchiveLoadsEveryValue) {
  const std::vector<Param> ps = headParams();
  const HeadWeights w = loadHeadPt(bytes(buildHeadPt(ps)));
  // The total over the ten parameters; the envelope is a fixed 12/255, about 0.047.
  EXPECT_EQ(w.params(), 4082u);
  EXPECT_FLOAT_EQ(w.envelope, 12.0f / 255.0f);
  expectValues(w, ps);
}

TEST(HeadPt, SharedStorageWithOffsetsAndExtraTensor) {
  // All ten in one storage at increasing offsets (the first at a non-zero one), plus a tensor
  // the head does not use: loads, each parameter from its own offset.
  std::vector<Param> ps = headParams();
  // The gaps of 3 between the tensors and the non-zero start make a reader that ignores offsets,
  // or assumes tight packing, return wrong values. If the first shape is 16x7x3x3, which is 1008
  // values, the next tensor starts at 5 + 1008 + 3 = 1016.
  int64_t off = 5;
  for (Param& p : ps) {
    p.storage = "all";
    p.offset = off;
    off += numel(p.shape) + 3;
  }
  // The extra tensor must be neither refused nor counted, so the total below stays at 4082.
  ps.push_back({"num_batches_tracked", {1}, "extra", 0});
  const HeadWeights w = loadHeadPt(bytes(buildHeadPt(ps)));
  EXPECT_EQ(w.params(), 4082u);
  expectValues(w, ps);
}

TEST(HeadPt, LastDataPklWinsAndMemoIndicesAreSparse) {
  std::vector<Param> ps = headParams();
  // A memo index near the top of the 4-byte range costs no memory and reads back.
  Pickle p;
  p.proto().global("collections", "OrderedDict").longBinput(0x7ffffff0).op(")").reduce().mark();
  for (const Param& q : ps) p.str(q.name).tensor(q.storage, q.offset, q.shape);
  // The memoised callable is pushed after the items are set, so the program stops with that on top
  // and not with the dict. The parameters must have been collected when they were set, not taken
  // from the final value.
  p.op("u").longBinget(0x7ffffff0).stop();
  const std::string good = p.s;
  // Two members share one name. Running the first would be refused, so a successful load proves
  // that the later one was used.
  std::vector<ZipMember> zm{{"head/data.pkl", "garbage that is never run"},
                            {"head/data.pkl", good}};
  for (const Param& q : ps) zm.push_back({"head/data/" + q.storage, storageBytes(ps, q.storage)});
  const HeadWeights w = loadHeadPt(bytes(buildZip(zm)));
  expectValues(w, ps);
}

// One bad input: a label for failure messages, the bytes to load and the exact text expected.
struct Refusal {
  const char* what;
  std::string file;
  std::string text;
};

std::vector<Refusal> archiveRefusals() {
  const std::vector<Param> ps = headParams();
  const std::string good = buildHeadPt(ps);
  std::vector<Refusal> r;
  // A ZIP end record without a comment is 22 bytes, so 21 is the longest input that cannot hold
  // one.
  r.push_back({"shorter than 22 bytes", good.substr(0, 21), "teeth: head .pt is not a zip"});
  r.push_back({"no end record", std::string(64, 'x'), "teeth: head .pt has no zip EOCD"});
  {
    std::string f = good;  // central directory offset beyond the file
    // The directory offset is the 4-byte field at 16 in the 22-byte end record, which is 6 bytes
    // before the end of the file. The little-endian bytes give 0x00ffffff = 16777215.
    f.replace(f.size() - 6, 4, std::string("\xff\xff\xff\x00", 4));
    r.push_back({"directory beyond the file", f, "teeth: head .pt central directory is malformed"});
  }
  {
    std::string f = good;  // entry count larger than the directory
    // The total entry count is the 2-byte field at 10 in the end record, 12 bytes before the end.
    // It now claims 64 entries, more than the directory holds.
    f.replace(f.size() - 12, 2, std::string("\x40\x00", 2));
    r.push_back(
        {"count beyond the directory", f, "teeth: head .pt central directory is malformed"});
  }
  {
    std::vector<ZipMember> zm{{"head/data.pkl", stateDictPickle(ps)}};
    for (const Param& q : ps) zm.push_back({"head/data/" + q.storage, storageBytes(ps, q.storage)});
    // The head does not need this member, yet a single compressed entry is enough to refuse the
    // archive.
    zm.push_back({"head/version", "3\n", 8});  // one DEFLATEd entry among stored ones
    r.push_back({"a DEFLATEd entry", buildZip(zm),
                 "teeth: head .pt entry is DEFLATEd; torch writes ZIP_STORED — refusing to guess "
                 "at a compressed member"});
  }
  {
    std::string f = buildZip({{"head/data.pkl", "."}});
    // local header offset (+42 of the one central entry) beyond the file
    const size_t cd = f.size() - 22 - 46 - std::string("head/data.pkl").size();
    // The bytes are little-endian 0x00100000, an offset of 1 MiB in a file of a few hundred bytes
    // at most.
    f.replace(cd + 42, 4, std::string("\x00\x00\x10\x00", 4));
    r.push_back({"local header beyond the file", f, "teeth: head .pt local header out of range"});
  }
  {
    std::string f = buildZip({{"head/data.pkl", "."}});
    const size_t cd = f.size() - 22 - 46 - std::string("head/data.pkl").size();
    // A stored member has equal compressed and uncompressed sizes; this changes the uncompressed
    // one alone.
    f.replace(cd + 24, 4, std::string("\x00\x00\x01\x00", 4));  // uncompressed size 65536
    r.push_back({"data beyond the file", f, "teeth: head .pt entry out of range"});
  }
  r.push_back(
      {"no data.pkl", buildZip({{"head/data/0", "xxxx"}}), "teeth: head .pt has no data.pkl"});
  return r;
}

TEST(HeadPt, ArchiveRefusals) {
  for (const Refusal& c : archiveRefusals()) EXPECT_EQ(loadText(c.file), c.text) << c.what;
}

// A program wrapped in an archive with the ten standard storages.
std::string withProgram(const std::string& program) {
  const std::vector<Param> ps = headParams();
  // The storages stay valid, so a refusal comes from the program and not from missing data.
  return buildHeadPt(ps, program);
}

std::string malformed(const std::string& what) {
  return "teeth: head .pt pickle is malformed: " + what;
}

TEST(HeadPt, PickleRefusals) {
  const std::vector<Param> ps = headParams();
  // A program prefix that leaves an empty OrderedDict on the stack. Cases append their own opcodes
  // to it.
  const std::string head = Pickle().proto().global("collections", "OrderedDict").op(")").reduce().s;
  std::string deep = "N";
  // 0x85 wraps the top value in a one-element tuple, so 70 of them nest deeper than the limit of
  // 64.
  for (int i = 0; i < 70; ++i) deep += "\x85";
  std::vector<Param> dup = ps;
  dup.push_back(ps[0]);
  // An input width of 8 in place of 7 gives 1152 values and not 1008.
  std::vector<Param> wide = ps;
  wide[0].shape = {16, 8, 3, 3};
  std::vector<Param> noBias = ps;
  noBias.pop_back();
  // This changes the program alone; the archive is still built from ps, which has no storage 77.
  std::vector<Param> lost = ps;
  lost[7].storage = "77";
  // The storage holds exactly the tensor's values, so an offset of 1 puts the last element one
  // past its end.
  std::vector<Param> tooFar = ps;
  tooFar[3].offset = 1;
  // A negative offset is reported with the same text as a storage that is too small.
  std::vector<Param> negative = ps;
  negative[3].offset = -1;

  // The mark-above-the-stack row pushes two values, marks depth 2, pushes two more, and then two
  // SETITEMs take two values each. The stack is empty, so the TUPLE finds its mark at 2 above a
  // depth of 0. The truncated string declares 16 bytes and supplies 3. The "ctorch" literal is
  // split off because a hex escape would otherwise take in the letter c as another digit.
  const std::vector<Refusal> cases = {
      {"protocol-4 framing", "\x80\x04\x95" + std::string(8, '\0') + ".",
       "teeth: unsupported pickle opcode 0x95 in head .pt"},
      {"a list opcode", "\x80\x02]", "teeth: unsupported pickle opcode 0x5d in head .pt"},
      {"truncated string", Pickle().proto().op("X").op(std::string("\x10\0\0\0", 4)).op("abc").s,
       "teeth: pickle truncated"},
      {"truncated int", "\x80\x02J\x01", "teeth: pickle truncated"},
      {"global without a line feed",
       "\x80\x02"
       "ctorch",
       "teeth: pickle truncated"},
      {"BINGET beyond the memo", Pickle().proto().op("N").binput(0).binget(1).stop().s,
       "teeth: pickle BINGET out of range"},
      {"LONG_BINGET beyond the memo", Pickle().proto().op("N").longBinget(3).stop().s,
       "teeth: pickle LONG_BINGET out of range"},
      {"LONG_BINGET negative", Pickle().proto().op("N").longBinput(0).longBinget(-1).stop().s,
       "teeth: pickle LONG_BINGET out of range"},
      {"LONG_BINPUT negative", Pickle().proto().op("N").longBinput(-5).stop().s,
       malformed("negative memo index")},
      {"TUPLE without a mark", "\x80\x02Nt.", malformed("TUPLE without a MARK")},
      {"SETITEMS without a mark", "\x80\x02}NNu.", malformed("SETITEMS without a MARK")},
      {"mark above the stack", "\x80\x02NN(NNsst.",
       malformed("TUPLE finds its MARK above the stack")},
      {"SETITEM on one value", "\x80\x02Ns.", malformed("SETITEM needs 2 stack values")},
      {"REDUCE on an empty stack", "\x80\x02R.", malformed("REDUCE needs 2 stack values")},
      {"BINPERSID on an empty stack", "\x80\x02Q.", malformed("BINPERSID needs 1 stack value")},
      {"TUPLE3 on two values", "\x80\x02NN\x87.", malformed("TUPLE3 needs 3 stack values")},
      {"tuples nested too deep", "\x80\x02" + deep + ".",
       malformed("tuples nest deeper than 64 levels")},
      {"persistent id not a storage",
       Pickle().proto().mark().str("other").op("NNNN").tuple().op("Q").stop().s,
       "teeth: unexpected persistent id in head .pt"},
      {"persistent id too short",
       Pickle().proto().mark().str("storage").op("NN").tuple().op("Q").stop().s,
       "teeth: unexpected persistent id in head .pt"},
      {"half storage",
       head + Pickle()
                  .mark()
                  .str("cand.0.weight")
                  .tensor("0", 0, {16, 7, 3, 3}, "HalfStorage")
                  .op("u.")
                  .s,
       "teeth: head .pt storage is torch HalfStorage, not torch FloatStorage — refusing to "
       "reinterpret it"},
      {"an unmodelled callable", Pickle().proto().global("os", "system").str("x").op("\x85R.").s,
       "teeth: head .pt calls os system — this reader refuses code it does not model"},
      {"rebuild with three arguments",
       Pickle().proto().global("torch._utils", "_rebuild_tensor_v2").op("NNN\x87R.").s,
       "teeth: malformed _rebuild_tensor_v2"},
      {"empty state dict", head + ".", "teeth: head .pt state_dict is empty"},
  };
  for (const Refusal& c : cases) EXPECT_EQ(loadText(withProgram(c.file)), c.text) << c.what;

  // These programs run to the end and are refused when their tensors are matched to the head. The
  // first three rebuild the whole archive from a changed list; the last three keep the good
  // storages and change just the program.
  const std::vector<Refusal> params = {
      {"a parameter twice", buildHeadPt(dup),
       "teeth: head .pt names 'cand.0.weight' 2 times — ambiguous"},
      {"a wrong shape", buildHeadPt(wide),
       "teeth: head 'cand.0.weight' has shape [16,8,3,3] — not the BlendHead(16) arch"},
      {"a missing parameter", buildHeadPt(noBias), "teeth: head .pt lacks 'syn.2.bias'"},
      {"a missing storage", buildHeadPt(ps, stateDictPickle(lost)),
       "teeth: head storage 77 missing"},
      {"a storage too small", buildHeadPt(ps, stateDictPickle(tooFar)),
       "teeth: head storage 3 too small"},
      {"a negative offset", buildHeadPt(ps, stateDictPickle(negative)),
       "teeth: head storage 3 too small"},
  };
  for (const Refusal& c : params) EXPECT_EQ(loadText(c.file), c.text) << c.what;
}

TEST(HeadPt, MachineCollectsOnlyStrKeyedTensors) {
  // SETITEM with a Str key and a Tensor collects; an Int key or a non-tensor value does not;
  // BUILD and the memo leave the stack as it was.
  Pickle p;
  // A string key with a tensor value, set by SETITEM: the first pair that is collected.
  p.proto().op("}").str("a").tensor("0", 0, {1}).op("s");
  // The value is a tensor but the key is an integer, so the pair is skipped without an error.
  p.integer(3).tensor("0", 0, {1}).op("s");
  // A string key with an integer value is skipped too. The empty dict and BUILD that follow must
  // leave the original dict on top, or the SETITEMS below would have the wrong target.
  p.str("b").integer(4).op("s").op("}b");
  // The tensor stored for "c" is kept in memo slot 9 and fetched again for "d", so one SETITEMS
  // collects the same tensor under two names.
  p.mark().str("c").tensor("1", 2, {2, 2}).binput(9).str("d").binget(9).op("u").stop();
  const auto entries =
      le::tessera::pt::runPickle(reinterpret_cast<const uint8_t*>(p.s.data()), p.s.size());
  // Three of the five pairs remain, in the order in which they were set.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "a");
  EXPECT_EQ(entries[1].first, "c");
  EXPECT_EQ(entries[2].first, "d");
  EXPECT_EQ(entries[2].second->storage_key, "1");
  EXPECT_EQ(entries[2].second->storage_offset, 2);
  EXPECT_EQ(entries[2].second->shape, (std::vector<int64_t>{2, 2}));
}

// ---- The independent writer: Python's pickle and zipfile --------------------------------

TEST(HeadPt, PythonWriterWithMemoGetsAndOffsetsLoads) {
  le_test::TempDir dir;
  const std::string pt = dir / "head.pt", values = dir / "values.f32";
  const std::string cmd = std::string(LE_PYTHON3) + " " + LE_TEST_SOURCE_DIR +
                          "/tests/tessera/write_head_pt.py " + pt + " " + values;
  // The script has to succeed before its two output files are read.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string file = le_test::readFile(pt);
  const HeadWeights w = loadHeadPt(bytes(file));
  EXPECT_EQ(w.params(), 4082u);
  // values.f32: the ten parameters' values back to back in field order.
  const std::string raw = le_test::readFile(values);
  // 4082 floats of 4 bytes are 16328 bytes. Checking this first keeps the indexing below within
  // the buffer.
  ASSERT_EQ(raw.size(), 4082u * 4);
  const float* v = reinterpret_cast<const float*>(raw.data());
  const le::tessera::HeadParam* hp = le::tessera::headParams();
  // Not reset between parameters, because the values file has no separators or headers.
  size_t at = 0;
  for (int i = 0; i < le::tessera::kHeadParamCount; ++i) {
    const std::vector<float>& got = w.*hp[i].field;
    for (size_t e = 0; e < got.size(); ++e, ++at)
      ASSERT_EQ(got[e], v[at]) << hp[i].name << " " << e;
  }
}

TEST(HeadPt, KitHeadLoads) {
  const std::string file =
      le_test::readFile(std::string(LE_DEMO_KIT_DIR) + "/bundle/tessera_head.v1.pt");
  // An empty string here means the demo kit's head could not be read, which is a setup problem and
  // not a loader failure.
  ASSERT_FALSE(file.empty());
  const HeadWeights w = loadHeadPt(bytes(file));
  EXPECT_EQ(w.params(), 4082u);
  // The candidate branch's channel 0 reads the difference channel negatively: candidates
  // closer to the live mouth score higher.
  for (int t = 0; t < 9; ++t) EXPECT_LT(w.cand0_w[6 * 9 + t], 0.0f);
  EXPECT_GT(w.cand4_w[4], 0.0f);
}

// ---- Serve configuration ------------------------------------------------------------------

const char* kConfig = R"({"format": "tessera_head.v1",
  "retrieval": {"kshort": 64, "aperture_tol": 0.25, "cut": 48.9, "K": -3.7},
  "temporal": {"hysteresis": 4, "lookahead": 2}%s})";

// The extra text lands after the temporal block and before the closing brace, so it has to start
// with a comma, or be empty. The buffer holds 512 bytes and snprintf cuts off what does not fit,
// so keep additions short.
std::string config(const std::string& extra) {
  char buf[512];
  std::snprintf(buf, sizeof buf, kConfig, extra.c_str());
  return buf;
}

TEST(ServeConfig, ReadsTheSixAndKeepsTheFixed) {
  // The leading blanks and line feed check that white space before the opening brace is accepted.
  const ServeConfig c = ServeConfig::fromHeadMemberJson("  \n" + config(""));
  EXPECT_EQ(c.kshort, 64);
  EXPECT_DOUBLE_EQ(c.aperture_tol, 0.25);
  // Fractions are cut toward zero: 48.9 becomes 48 and -3.7 becomes -3, where rounding down would
  // give -4.
  EXPECT_EQ(c.cut, 48);
  EXPECT_EQ(c.K, -3);
  EXPECT_EQ(c.hysteresis, 4);
  EXPECT_EQ(c.lookahead, 2);
  // The JSON has no keys for this value and the four after it, so they must keep their built-in
  // settings.
  EXPECT_EQ(c.teeth_luma_min, 100.0);
  EXPECT_EQ(c.teeth_gr_max, 25.0);
  EXPECT_EQ(c.min_teeth_px, 32);
  EXPECT_EQ(c.weight_decay, 0.6);
  EXPECT_TRUE(c.use_lookahead);
  // A non-number reads as 0.
  const ServeConfig z = ServeConfig::fromHeadMemberJson(
      R"({"retrieval": {"kshort": "many", "aperture_tol": 1, "cut": 1, "K": 1},
          "temporal": {"hysteresis": null, "lookahead": 1}})");
  // Both a string and a null where a number belongs give 0, and neither is refused.
  EXPECT_EQ(z.kshort, 0);
  EXPECT_EQ(z.hysteresis, 0);
}

TEST(ServeConfig, Refusals) {
  // Shared by the rows where a block is absent or is not an object, including a document that is
  // an array at the top.
  const std::string w301 =
      "teeth: tessera_head.v1 config lacks the retrieval/temporal blocks of the v1 schema — "
      "refusing to serve defaults (W3-01)";
  const std::string env =
      "teeth: member envelope_clamp_255 != the envelope of record (12/255) — the envelope is a "
      "gated quantity";
  struct Case {
    std::string text, want;
  };
  // The row that lacks 'K' also has an empty temporal block, and the message names 'K', so the
  // retrieval keys are looked up first. For the envelope, 13, nan and a quoted "12" are refused,
  // while 12.0000001 passes, so the comparison allows a tiny difference. A decode block without
  // that key, or one that is not an object, is ignored. The last two rows are cut-off JSON, which
  // is refused before any key is looked up.
  const std::vector<Case> cases = {
      {R"({"retrieval": {"kshort": 1, "aperture_tol": 1, "cut": 1, "K": 1}})", w301},
      {R"({"retrieval": [], "temporal": {"hysteresis": 1, "lookahead": 1}})", w301},
      {R"([1, 2])", w301},
      {R"({"retrieval": {"kshort": 1, "aperture_tol": 1, "cut": 1}, "temporal": {}})",
       "teeth: member JSON lacks key 'K'"},
      {R"({"retrieval": {"kshort": 1, "aperture_tol": 1, "cut": 1, "K": 1}, "temporal": {"lookahead": 1}})",
       "teeth: member JSON lacks key 'hysteresis'"},
      {config(R"(, "decode": {"envelope_clamp_255": 13})"), env},
      {config(R"(, "decode": {"envelope_clamp_255": nan})"), env},
      {config(R"(, "decode": {"envelope_clamp_255": "12"})"), env},
      {config(R"(, "decode": {"envelope_clamp_255": 12.0000001})"), "(no exception)"},
      {config(R"(, "decode": {"other": 1})"), "(no exception)"},
      {config(R"(, "decode": 13)"), "(no exception)"},
      {"", "teeth: JSON truncated"},
      {"{\"retrieval\": {", "teeth: JSON truncated"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(throwText([&] { ServeConfig::fromHeadMemberJson(c.text); }), c.want) << c.text;
}

}  // namespace
