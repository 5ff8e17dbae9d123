// The core context (le_ctx) and the render, paste and prior functions of the C interface.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/le_kp.h"
#include "bundle/le_imx.h"
#include "le/le.h"
#include "runtime/le_pool.h"
#include "session/le_ctx.h"
#include "session/le_errors.h"

using le::capi::guarded;

// Members are initialised in the order the class declares them, so manifest must stay declared
// before identity and drive, which are built from it. A null ep_ becomes an empty string, because
// std::string cannot be built from a null pointer.
le_ctx::le_ctx(const char* bundleDir, const char* modelKey, int threads_, const char* ep_)
    : manifest(le::loadManifest(bundleDir)),
      identity(manifest, le::openPriorPlayer),
      drive(le::loadDrive(manifest)),
      threads(threads_),
      ep(ep_ ? ep_ : "") {
  renderer = std::make_unique<le::Renderer>(manifest, identity, modelKey, threads, ep);
  paste = std::make_unique<le::Paste>(le::readPasteMask(manifest), manifest.crop,
                                      le::Unsharp{manifest.amount, manifest.sigma, manifest.ksize});
  cursor = le::DriverCursor::open(manifest, 2, 11);
  // Each factor is widened to size_t before multiplying, so the product is not computed in int.
  frame.resize(static_cast<size_t>(manifest.W) * static_cast<size_t>(manifest.H) * 3);
  hostCrop.resize(static_cast<size_t>(manifest.crop) * static_cast<size_t>(manifest.crop) * 3);
}

// The lock covers the copy as well as the render, because crop points at memory the next render
// may overwrite. The copy length comes from hostCrop, so that vector must keep the size the
// constructor gave it, and out must hold as many floats.
void le_ctx::renderInto(int si, const float* xs, const float* xd, float* out) {
  std::lock_guard<std::mutex> lock(renderMtx);
  const float* crop = renderer->render(&si, xs, xd, 1);
  if (out) std::memcpy(out, crop, hostCrop.size() * sizeof(float));
}

le_ctx::~le_ctx() {
  // Reverse order of construction; the cursor's decode thread stops first.
  frame.clear();
  cursor.reset();
  paste.reset();
  renderer.reset();
}

// Independent of le_ctx: it carries its own manifest. The cursor is declared after the manifest it
// was opened from and is therefore destroyed before it.
struct le_prior {
  le::Manifest manifest;
  std::unique_ptr<le::DriverCursor> cursor;
  std::string backend;
};

namespace {

size_t rgbBytes(const le_ctx* c) {
  return static_cast<size_t>(c->manifest.W) * static_cast<size_t>(c->manifest.H) * 3;
}

// Valid indices run from 0 to NT - 1. This reads through c, so callers test the context for null
// first.
bool validSi(const le_ctx* c, int si) { return si >= 0 && si < c->manifest.NT; }

// Paste the latest crop for si into the context's frame and expand it to RGBA in out.
int pasteLastRgba(le_ctx* ctx, int si, uint8_t* out, size_t cap) {
  const size_t px = static_cast<size_t>(ctx->manifest.W) * static_cast<size_t>(ctx->manifest.H);
  // Checked before the paste, so a short buffer costs no compositing and out stays untouched. A
  // 640 x 360 frame has 230400 pixels and needs 921600 bytes.
  if (!out || cap < px * 4) {
    le::coreError() = "le_render_*_rgba: out buffer too small";
    return 0;
  }
  const uint8_t* rgb = le_paste_last(ctx, si);
  if (!rgb) return 0;
  // Source pixels are 3 bytes apart and output pixels 4: pixel 2 is read from bytes 6 to 8 and
  // written to bytes 8 to 11, the last being opaque alpha.
  for (size_t i = 0; i < px; ++i) {
    out[4 * i + 0] = rgb[3 * i + 0];
    out[4 * i + 1] = rgb[3 * i + 1];
    out[4 * i + 2] = rgb[3 * i + 2];
    out[4 * i + 3] = 255;
  }
  return 1;
}

}  // namespace

extern "C" {

LE_API le_ctx* le_create(const char* bundle_dir, const char* model_key, int threads,
                         const char* ep) {
  le::coreError().clear();
  if (!bundle_dir || !model_key) {
    le::coreError() = "le_create: NULL bundle_dir/model_key";
    return nullptr;
  }
  // A count below 1 asks for the process-wide default of the worker pool.
  if (threads < 1) threads = le::pool::threads();
  return guarded(le::coreError(), "le_create", static_cast<le_ctx*>(nullptr), [&] {
    auto ctx = std::make_shared<le_ctx>(bundle_dir, model_key, threads, ep);
    // The context holds a reference to itself, which keeps it alive once the local ctx goes out of
    // scope. The cycle is broken only by le_destroy, so a host that skips that call leaks the
    // context.
    ctx->self = ctx;
    return ctx.get();
  });
}

// Drops the host's reference: the context goes now, or with the last session built on it.
LE_API void le_destroy(le_ctx* ctx) {
  if (!ctx) return;
  // The reference is moved into a local first, so the context, if this was the last reference, is
  // destroyed when the local goes out of scope and not in the middle of resetting its own member.
  std::shared_ptr<le_ctx> last = std::move(ctx->self);
}

LE_API int le_nt(const le_ctx* ctx) { return ctx ? ctx->manifest.NT : 0; }
LE_API int le_width(const le_ctx* ctx) { return ctx ? ctx->manifest.W : 0; }
LE_API int le_height(const le_ctx* ctx) { return ctx ? ctx->manifest.H : 0; }
LE_API int le_crop(const le_ctx* ctx) { return ctx ? ctx->manifest.crop : 0; }
LE_API int le_drive_frames(const le_ctx* ctx) { return ctx ? ctx->drive.frames : 0; }

// The returned pointer refers to the context's hostCrop: it stays the same from call to call, and
// the next successful render replaces its contents. Copy the crop to keep it.
LE_API const float* le_render_kp_crop(le_ctx* ctx, int si, const float* xs, const float* xd) {
  le::coreError().clear();
  if (!ctx || !xs || !xd || !validSi(ctx, si)) {
    le::coreError() = "le_render_kp_crop: bad args";
    return nullptr;
  }
  return guarded(le::coreError(), "le_render_kp_crop", static_cast<const float*>(nullptr), [&] {
    // A session on this context may render next: the host's crop is its own copy (a failed
    // render leaves the previous one in place).
    ctx->renderInto(si, xs, xd, ctx->hostCrop.data());
    // Set only after a render has succeeded; until then lastCrop is null and le_paste_last refuses
    // to run.
    ctx->lastCrop = ctx->hostCrop.data();
    return static_cast<const float*>(ctx->hostCrop.data());
  });
}

LE_API const float* le_render_drive_crop(le_ctx* ctx, int i) {
  le::coreError().clear();
  if (!ctx || i < 0 || i >= ctx->drive.frames) {
    le::coreError() = "le_render_drive_crop: bad frame index";
    return nullptr;
  }
  // The keypoints of all drive frames lie end to end, kKpFloats floats per frame, so frame 3
  // starts at 3 * kKpFloats in both xs and xd.
  const size_t row = static_cast<size_t>(i) * le::kKpFloats;
  return le_render_kp_crop(ctx, ctx->drive.si[i], &ctx->drive.xs[row], &ctx->drive.xd[row]);
}

LE_API int le_paste_crop(le_ctx* ctx, int si, const float* crop, uint8_t* out, size_t cap) {
  le::coreError().clear();
  if (!ctx || !crop || !out || !validSi(ctx, si) || cap < rgbBytes(ctx)) {
    le::coreError() = "le_paste_crop: bad args / out too small";
    return 0;
  }
  return guarded(le::coreError(), "le_paste_crop", 0, [&] {
    // The target frame must be in out before compositing, since the crop is blended over what is
    // there. The context's own frame and lastCrop are not touched.
    ctx->cursor->pullAt(si, out);
    ctx->paste->composite(crop, 255.0f, ctx->identity.M(si), out, ctx->manifest.W, ctx->manifest.H);
    return 1;
  });
}

// Nothing records which si the last crop was rendered for, so the caller passes the matching one.
// The result lives in the context's frame buffer and is overwritten by the next paste.
LE_API const uint8_t* le_paste_last(le_ctx* ctx, int si) {
  le::coreError().clear();
  if (!ctx || !ctx->lastCrop || !validSi(ctx, si)) {
    le::coreError() = "le_paste_last: bad args / no prior render";
    return nullptr;
  }
  return guarded(le::coreError(), "le_paste_last", static_cast<const uint8_t*>(nullptr), [&] {
    uint8_t* frame = ctx->frame.data();
    // The frame is fetched afresh on every call, so the crop does not land on top of an earlier
    // paste.
    ctx->cursor->pullAt(si, frame);
    ctx->paste->composite(ctx->lastCrop, 255.0f, ctx->identity.M(si), frame, ctx->manifest.W,
                          ctx->manifest.H);
    return static_cast<const uint8_t*>(frame);
  });
}

// Both steps set the error text themselves, so a 0 leaves the reason from the step that failed.
// The buffer is checked after the render: even when out is too small, the new crop remains
// available to le_paste_last.
LE_API int le_render_kp_rgba(le_ctx* ctx, int si, const float* xs, const float* xd, uint8_t* out,
                             size_t cap) {
  if (!le_render_kp_crop(ctx, si, xs, xd)) return 0;
  return pasteLastRgba(ctx, si, out, cap);
}

LE_API int le_render_drive_rgba(le_ctx* ctx, int i, uint8_t* out, size_t cap) {
  if (!le_render_drive_crop(ctx, i)) return 0;
  // Reading drive.si[i] here relies on the render above having rejected a null context and an
  // index out of range.
  return pasteLastRgba(ctx, ctx->drive.si[i], out, cap);
}

LE_API const uint8_t* le_target_frame(le_ctx* ctx, int si) {
  le::coreError().clear();
  if (!ctx || !validSi(ctx, si)) {
    le::coreError() = "le_target_frame: bad args";
    return nullptr;
  }
  return guarded(le::coreError(), "le_target_frame", static_cast<const uint8_t*>(nullptr), [&] {
    // While a session reads the same cursor, a frame in the cursor's window may be recycled
    // under the host: hand out a copy instead.
    if (ctx->sessions.load(std::memory_order_acquire) > 0) {
      ctx->hostTarget.resize(rgbBytes(ctx));
      ctx->cursor->pullAt(si, ctx->hostTarget.data());
      return static_cast<const uint8_t*>(ctx->hostTarget.data());
    }
    int idx = 0;
    // With no session running, the pointer leads straight into the cursor's window and saves a
    // copy.
    return ctx->cursor->pullAt(si, &idx);
  });
}

LE_API le_prior* le_prior_open(const char* bundle_dir, int lookahead, int history) {
  le::coreError().clear();
  if (!bundle_dir) {
    le::coreError() = "le_prior_open: NULL bundle_dir";
    return nullptr;
  }
  // Out-of-range settings are replaced, not rejected: a lookahead below 1 becomes 2 and a negative
  // history becomes 0.
  if (lookahead < 1) lookahead = 2;
  if (history < 0) history = 0;
  return guarded(le::coreError(), "le_prior_open", static_cast<le_prior*>(nullptr), [&] {
    // Held by unique_ptr until release, so a manifest or cursor that fails to load frees the
    // half-built handle.
    auto p = std::make_unique<le_prior>();
    p->manifest = le::loadManifest(le::resolveBundlePath(bundle_dir));
    p->cursor = le::DriverCursor::openPrior(p->manifest, lookahead, history);
    p->backend = p->cursor->name;
    return p.release();
  });
}

// The cap counts bytes although out points at 16-bit values: a row of 200 bytes needs a cap of
// 200, which is 100 elements.
LE_API int le_prior_row(le_prior* prior, int i, uint16_t* out, size_t cap) {
  le::coreError().clear();
  if (!prior || !out) {
    le::coreError() = "le_prior_row: NULL prior/out";
    return 0;
  }
  const size_t rowBytes = prior->cursor->frameBytes;
  if (cap < rowBytes) {
    le::coreError() =
        "le_prior_row: cap " + std::to_string(cap) + " < row bytes " + std::to_string(rowBytes);
    return 0;
  }
  return guarded(le::coreError(), "le_prior_row", 0, [&] {
    prior->cursor->pullAt(i, reinterpret_cast<uint8_t*>(out));
    return 1;
  });
}

LE_API size_t le_prior_row_bytes(const le_prior* prior) {
  return prior ? prior->cursor->frameBytes : 0;
}

// The text belongs to the handle and is valid until le_prior_close; a null handle gives an empty
// string.
LE_API const char* le_prior_backend(const le_prior* prior) {
  return prior ? prior->backend.c_str() : "";
}

LE_API void le_prior_close(le_prior* prior) { delete prior; }

}  // extern "C"
