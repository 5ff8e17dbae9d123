// Driver video: frame sources (a JPEG directory, a driver video, a 4:4:4 prior video) and the
// cursor that plays one of them on a decode thread of its own, keeping a window of frames
// around the playhead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bundle/le_identity.h"

namespace le {

namespace driver {

// A strictly sequential decoder with a position. Driver frames are W x H packed RGB bytes;
// prior frames are three W x H planes of half floats (R, G, B) in [0, 1].
class Source {
 public:
  virtual ~Source() = default;
  virtual int NT() const = 0;
  virtual int W() const = 0;
  virtual int H() const = 0;
  virtual size_t frameBytes() const {
    return static_cast<size_t>(W()) * static_cast<size_t>(H()) * 3;
  }
  // Decodes the frame at the current position into `out` (frameBytes() bytes) and advances;
  // false at the end of the member.
  virtual bool next(uint8_t* out) = 0;
  virtual void rewind() = 0;
  // The next next() yields frame i; throws "le_driver: seek outside the member" unless
  // 0 <= i < NT.
  virtual void seek(int i) = 0;
  virtual std::string name() const = 0;
  virtual size_t residentBytes() const = 0;
  // As next(), into a buffer of `room` >= frameBytes() bytes. A decoder that writes a little past
  // the frame's last byte decodes straight into `out` when the room allows it instead of into
  // memory of its own and a copy; the bytes past frameBytes() are unspecified afterwards.
  virtual bool nextInto(uint8_t* out, size_t room) {
    (void)room;
    return next(out);
  }
};

// The bytes past frameBytes() of each frame buffer a DriverCursor keeps, handed to
// Source::nextInto as room to spare.
constexpr size_t kFrameTail = 64;

// dir + "/frame_%06d.jpg" for 0 .. NT-1, decoded one per next(); nothing is read here.
std::unique_ptr<Source> openJpgDir(const std::string& dir, int NT, int W, int H);
// A driver video in any container the FFmpeg libraries open, decoded to RGB24.
std::unique_ptr<Source> openMp4(const std::string& path, int NT, int W, int H);
// A yuv444p prior video of side x side frames, decoded to planar half floats.
std::unique_ptr<Source> openPriorHevc(const std::string& path, int NT, int side);

}  // namespace driver

// "libavcodec M.m.u / <configuration>": the decoding library this build was made against.
std::string movieDecoderBuild();

// Plays a Source by frame index: a decode thread fills `lookahead` frames in front of the
// reader while it works and keeps `history` recently taken frames behind it, so nearby reads
// cost no decoding on the caller's thread and no seeking in the video. The video loops at NT.
// Reading calls are serialised; any of them may block until its frame is decoded. After a
// failure every later read throws the same text.
class DriverCursor {
 public:
  // The bundle's driver video: its JPEG directory when populated, else its MP4 member.
  static std::unique_ptr<DriverCursor> open(const Manifest& manifest, int lookahead, int history);
  // The bundle's warp-prior video ("P_hevc", default "P_hevc.mov").
  static std::unique_ptr<DriverCursor> openPrior(const Manifest& manifest, int lookahead,
                                                 int history);
  static std::unique_ptr<DriverCursor> over(std::unique_ptr<driver::Source> source, int lookahead,
                                            int history);

  DriverCursor(std::unique_ptr<driver::Source> source, int lookahead, int history);
  ~DriverCursor();
  DriverCursor(const DriverCursor&) = delete;
  DriverCursor& operator=(const DriverCursor&) = delete;

  // The next frame (the one at position()) copied into `out`; returns its index.
  int pull(uint8_t* out);
  // The next frame in place; its index in *idx.
  const uint8_t* pull(int* idx);
  // The next frame in place and writable; that slot is never served again from history.
  uint8_t* pullMut(int* idx);
  // Frame i copied into `out`; returns i.
  int pullAt(int i, uint8_t* out);
  const uint8_t* pullAt(int i, int* idx);
  uint8_t* pullMutAt(int i, int* idx);
  // Makes frame i the next frame; throws "le_driver: seek(i) outside [0,NT)".
  void seek(int i);

  int position() const;
  uint64_t seeks() const;
  size_t residentBytes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;

 public:
  const int NT, W, H;
  const size_t frameBytes;
  const std::string name;
};

// The bundle's prior video played for le::Identity: a DriverCursor::openPrior cursor with
// look-ahead 2 and history 11. Pass it to the Identity constructor.
std::unique_ptr<PriorPlayer> openPriorPlayer(const Manifest& manifest);

}  // namespace le
