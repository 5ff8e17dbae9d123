// The C++ companion header (le/le.hpp) on its own against the shared library, as a C++17 host
// compiles it: every handle type's owner is a pointer wide (stateless deleter), holds what the C
// function returned, releases it at scope exit (AddressSanitizer's leak check sees any that
// is not) and accepts null.
#include "le/le.hpp"

#include <cstdio>
#include <string>
#include <type_traits>
#include <utility>

namespace {

static_assert(sizeof(le::own::Ctx) == sizeof(le_ctx*), "a stateless deleter");
static_assert(sizeof(le::own::Utt) == sizeof(le_utt*), "a stateless deleter");
static_assert(sizeof(le::own::TesseraMembers) == sizeof(le_tessera_members*), "stateless");
static_assert(!std::is_copy_constructible<le::own::Utt>::value, "one owner");
static_assert(std::is_nothrow_move_constructible<le::own::Stream>::value, "movable");

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cxx_handles: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Null owners of every type release nothing.
  {
    le::own::Ctx ctx;
    le::own::Prior prior;
    le::own::Utt utt;
    le::own::Stream stream;
    le::own::A2x a2x;
    le::own::Motion motion;
    le::own::Fca fca;
    le::own::TesseraCarriage carriage;
    le::own::TesseraMembers members;
  }
  // A failed creation gives an empty owner.
  le::own::Ctx missing(le_create("/nonexistent/bundle", "b1", 1, nullptr));
  check(!missing, "a bundle that does not exist opened");
  // Real handles: a carriage of any path, and with the demo kit a context and a session that
  // outlives its context's owner.
  le::own::TesseraCarriage carriage(le_tessera_carriage_open("/nonexistent/bundle"));
  check(carriage && !le_tessera_carriage_complete(carriage.get()), "carriage");
  le::own::TesseraCarriage moved(std::move(carriage));
  check(!carriage && moved, "moved carriage");
  if (argc > 1) {
    const std::string kit = argv[1];
    le::own::Utt utt;
    {
      le::own::Ctx ctx(le_create((kit + "/bundle").c_str(), "b1", 1, nullptr));
      check(static_cast<bool>(ctx), le_last_error());
      le_utt_config cfg;
      le_utt_config_init(&cfg);
      const std::string motion = kit + "/motion";
      cfg.opts.motion_dir = motion.c_str();
      if (ctx) utt.reset(le_utt_create_with(ctx.get(), &cfg));
      check(static_cast<bool>(utt), le_utt_last_error());
    }
    int w = 0, h = 0;
    check(le_utt_frame_size(utt.get(), &w, &h) == 1 && w > 0 && h > 0, "frame size");
  }
  return failures ? 1 : 0;
}
