// le_core for C++17 hosts: owning handles over the C interface, header-only.
//
// Each handle type of the C families gets a std::unique_ptr whose deleter is the family's own
// destroy or close function, so a handle is released on every path, once:
//
//   le::own::Ctx ctx(le_create("avatar_dir", "b1", 0, nullptr));
//   if (!ctx) throw std::runtime_error(le_last_error());
//   le_utt_config cfg;
//   le_utt_config_init(&cfg);
//   cfg.opts.motion_dir = "motion_dir";
//   le::own::Utt utt(le_utt_create_with(ctx.get(), &cfg));
//
// The C functions are called as they are (ctx.get()); nothing else is wrapped, and every rule of
// le/le.h holds unchanged (a session keeps its context alive, so the two may go in either
// order). The deleters accept null as the C functions do. The names live in le::own, apart
// from anything else a program calls le.
#ifndef LE_LE_HPP_
#define LE_LE_HPP_

#include <memory>

#include "le/le.h"
#include "le/le_a2x.h"
#include "le/le_fca.h"
#include "le/le_motion.h"
#include "le/le_tessera.h"

namespace le {
namespace own {

// The deleter of one handle type: calls `Release` on the pointer.
template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* p) const noexcept { Release(p); }
};

template <typename T, void (*Release)(T*)>
using Handle = std::unique_ptr<T, Releaser<T, Release>>;

using Ctx = Handle<le_ctx, le_destroy>;
using Prior = Handle<le_prior, le_prior_close>;
using Utt = Handle<le_utt, le_utt_destroy>;
using Stream = Handle<le_stream, le_stream_destroy>;
using A2x = Handle<le_a2x, le_a2x_destroy>;
using Motion = Handle<le_motion, le_motion_destroy>;
using Fca = Handle<le_fca, le_fca_destroy>;
using TesseraCarriage = Handle<le_tessera_carriage, le_tessera_carriage_close>;
using TesseraMembers = Handle<le_tessera_members, le_tessera_members_close>;

}  // namespace own
}  // namespace le

#endif  // LE_LE_HPP_
