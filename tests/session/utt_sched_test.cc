// The utterance session's scheduler on its own: its states, rules and decisions, without
// threads, engines or renderers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/le_utt.h"

namespace {

using le::utt::Decision;
using le::utt::Scheduler;
using le::utt::State;
using le::utt::View;
using le::utt::Work;

// Lets a mismatch in WorkOfOneIteration print as a word instead of an enum number. The switch has
// no default, so a compiler with switch warnings on can point out a Work value added later; a
// value without a case comes back as "?".
const char* name(Work w) {
  switch (w) {
    case Work::kRamp:
      return "ramp";
    case Work::kSpeech:
      return "speech";
    case Work::kEndUtterance:
      return "end";
    case Work::kIdleFrame:
      return "idle";
    case Work::kListenFrame:
      return "listen";
    case Work::kWait:
      return "wait";
  }
  return "?";
}

// Puts `s` in an utterance whose engine was told to finish with `total` frames, `received` of
// them collected.
void finishing(Scheduler& s, int64_t total, int64_t received) {
  s.startUtterance();
  // The end has to be noted before the dispatch, so that this job is the one that carries the
  // finish. With all frames in but no finish sent, motionComplete() stays false.
  s.noteEnd(true, false);
  s.noteDispatched(3);
  // After the flag come the frames this job brought, the backlog and the total, where -1 means
  // that the total is not known yet. Collecting also clears jobInFlight, so a test that wants a
  // job in flight sets the flag again after this helper.
  s.noteCollected(true, static_cast<int>(received), 0, total);
}

TEST(UttScheduler, AnUtteranceFromIdleToRampAndBack) {
  Scheduler s;
  EXPECT_EQ(s.state, State::kIdle);
  // The View fields are, in order: motion frames buffered, frames in the ring, pastes queued, the
  // renderer's chunk size (0 for none) and whether the motion is complete. A sixth, left out here,
  // asks for idle frames while listening.
  EXPECT_EQ(s.next({0, 0, 0, 0, false}).work, Work::kIdleFrame);

  s.startUtterance();
  EXPECT_EQ(s.state, State::kListening);
  EXPECT_TRUE(s.inUtterance && s.resetPending);
  // Zero could not stand for "not known yet", because an utterance may really have 0 frames and is
  // then complete at once.
  EXPECT_EQ(s.total, -1);

  // Audio staged: a job is due; it resets the engine once and carries no finish yet.
  ASSERT_TRUE(s.dispatchDue(true, false, false, false, 0));
  EXPECT_FALSE(s.finishDue());
  s.noteDispatched(3);
  EXPECT_TRUE(s.jobInFlight);
  EXPECT_FALSE(s.resetPending);
  EXPECT_FALSE(s.dispatchDue(true, false, false, false, 0));  // one job at a time
  s.noteCollected(true, 5, 2, -1);
  EXPECT_EQ(s.received, 5);
  EXPECT_EQ(s.backlog, 2);

  // Buffered frames are rendered one at a time before speech flows.
  Decision d = s.next({5, 0, 0, 0, false});
  EXPECT_EQ(d.work, Work::kSpeech);
  EXPECT_EQ(d.frames, 1);
  s.noteSpeaking();
  // Set by hand, apart from the state: endUtterance() ramps only if speech has started, so without
  // this line the ramp checked below would not happen.
  s.speechStarted = true;
  EXPECT_EQ(s.state, State::kSpeaking);

  // The host ends it: the finish goes with the next job; once every frame is in and rendered,
  // the utterance is over.
  s.noteEnd(true, false);
  EXPECT_TRUE(s.finishDue());
  ASSERT_TRUE(s.dispatchDue(true, true, false, false, 0));
  s.noteDispatched(3);
  EXPECT_FALSE(s.finishDue());
  // Frames add up over jobs: the 5 collected earlier and these 3 reach the total of 8. With the
  // finish sent and no job in flight any more, the motion is complete.
  s.noteCollected(true, 3, 0, 8);
  EXPECT_TRUE(s.motionComplete());
  EXPECT_EQ(s.next({0, 0, 0, 0, true}).work, Work::kEndUtterance);

  ASSERT_TRUE(s.endUtterance(true, 6));
  EXPECT_EQ(s.state, State::kRamping);
  EXPECT_FALSE(s.inUtterance);
  // rampLeft counts the frames still to render, from 6 down to 1 inside the loop. The sixth
  // rampFrameDone() brings it to 0 and by itself moves the state back to idle.
  for (int left = 6; left >= 1; --left) {
    EXPECT_EQ(s.rampLeft, left);
    EXPECT_EQ(s.next({0, 0, 0, 0, false}).work, Work::kRamp);
    s.rampFrameDone();
  }
  EXPECT_EQ(s.state, State::kIdle);
  EXPECT_EQ(s.rampLeft, 0);
  EXPECT_EQ(s.next({0, 0, 0, 0, false}).work, Work::kIdleFrame);
}

TEST(UttScheduler, AnUtteranceEndsWithoutARampWhenNoSpeechOrNoTargets) {
  // A ramp needs both speech already started and targets to ramp to. The last row is the one with
  // both; the others go straight to idle, and endUtterance() returns false for them.
  struct Case {
    bool speech, targets, ramp;
  } cases[] = {
      {false, true, false}, {true, false, false}, {false, false, false}, {true, true, true}};
  for (const Case& c : cases) {
    Scheduler s;
    finishing(s, 0, 0);
    s.speechStarted = c.speech;
    EXPECT_EQ(s.endUtterance(c.targets, 6), c.ramp);
    EXPECT_EQ(s.state, c.ramp ? State::kRamping : State::kIdle);
  }
}

TEST(UttScheduler, EndsOnlyInsideAnUtterance) {
  Scheduler idle;
  idle.noteEnd(true, true);  // dropped
  EXPECT_FALSE(idle.endSeen);
  EXPECT_FALSE(idle.motionComplete());
  // Either reason alone counts as the end, so of the four combinations only false with false
  // leaves endSeen unset.
  for (bool endTaken : {false, true})
    for (bool timedOut : {false, true}) {
      Scheduler s;
      s.startUtterance();
      s.noteEnd(endTaken, timedOut);
      EXPECT_EQ(s.endSeen, endTaken || timedOut);
    }
}

TEST(UttScheduler, MotionIsCompleteOnceEveryFrameIsIn) {
  // With a total of 8, 7 frames are too few, while 8 or even 9 are enough: the count has to reach
  // the total, not equal it. A job in flight holds completion back even at 8 of 8, and an unknown
  // total of -1 is never complete, although 0 received is more than -1.
  struct Case {
    int64_t total, received;
    bool inFlight, complete;
  } cases[] = {{-1, 0, false, false}, {8, 7, false, false}, {8, 8, false, true},
               {8, 9, false, true},   {8, 8, true, false},  {0, 0, false, true}};
  for (const Case& c : cases) {
    Scheduler s;
    finishing(s, c.total, c.received);
    s.jobInFlight = c.inFlight;
    EXPECT_EQ(s.motionComplete(), c.complete) << c.total << " " << c.received;
  }
  Scheduler unfinished;
  unfinished.startUtterance();
  unfinished.noteCollected(true, 8, 0, 8);
  EXPECT_FALSE(unfinished.motionComplete());  // the engine was never told to finish
}

TEST(UttScheduler, HybridChunksSwitchWithHysteresis) {
  Scheduler s;
  s.startUtterance();
  // Queued frames in order, and the chunk each iteration asks for.
  const int64_t queued[] = {0, 23, 24, 30, 12, 11, 12, 23, 24};
  // The chunk goes up to 24 once 24 frames are queued and falls back to 3 only below 12. From 12
  // to 23 the last choice stays, which is why 12 gives 24 on the way down (step 4) but 3 after the
  // drop at 11 (step 6).
  const int want[] = {3, 3, 24, 24, 24, 3, 3, 3, 24};
  for (size_t i = 0; i < sizeof queued / sizeof queued[0]; ++i)
    EXPECT_EQ(s.engineChunk(-1, true, queued[i]), want[i]) << "step " << i;

  // Outside an utterance the flag holds; without hybrid mode the fixed chunk is used.
  s.inUtterance = false;
  // Inside an utterance an empty queue would switch back to 3; here the large chunk chosen in the
  // last step above stays.
  EXPECT_EQ(s.engineChunk(-1, true, 0), 24);
  // The first argument is the fixed chunk. It is returned as it is, -1 included, however many
  // frames are queued.
  EXPECT_EQ(s.engineChunk(7, false, 100), 7);
  EXPECT_EQ(s.engineChunk(-1, false, 100), -1);
}

TEST(UttScheduler, ChunkValueIsSentOnlyWhenItChanges) {
  Scheduler s;
  s.lastChunkSent = 3;
  // A result of 0 means that there is nothing to send, as the engine already has this value.
  EXPECT_EQ(s.chunkToSend(3), 0);
  EXPECT_EQ(s.chunkToSend(24), 24);
  s.startUtterance();
  // Dispatching records the chunk size it is given, so asking for 24 again sends nothing.
  s.noteDispatched(24);
  EXPECT_EQ(s.chunkToSend(24), 0);
}

TEST(UttScheduler, ChunkComingAndDispatchRules) {
  Scheduler s;
  s.startUtterance();
  s.backlog = 20;
  EXPECT_TRUE(s.chunkComing(24, 4));    // 20 + 4 make a chunk not yet buffered
  EXPECT_FALSE(s.chunkComing(24, 24));  // already buffered
  EXPECT_FALSE(s.chunkComing(24, 3));   // not enough on the way
  EXPECT_FALSE(s.chunkComing(0, 0));    // no chunk renderer

  // Several rows differ from the fourth, which is not due, in a single input: a chunk coming makes
  // a job due, and so does an end whose finish is unsent. Once finishSent is set as well, the job
  // is no longer due.
  struct Case {
    bool ready, stagingEmpty, coming, complete;
    int buffered;
    bool endSeen, finishSent, due;
  } cases[] = {
      {false, false, false, false, 0, false, false, false},  // engine not ready
      {true, false, false, false, 0, false, false, true},    // audio to send
      {true, true, false, false, 0, false, false, true},     // frames to fetch
      {true, true, false, false, 8, false, false, false},    // enough buffered
      {true, true, false, true, 0, false, false, false},     // everything is in
      {true, true, true, false, 8, false, false, true},      // a chunk is on its way
      {true, true, false, false, 8, true, false, true},      // the finish to announce
      {true, true, false, false, 8, true, true, false},      // the finish was sent
  };
  for (const Case& c : cases) {
    Scheduler t;
    t.startUtterance();
    t.endSeen = c.endSeen;
    t.finishSent = c.finishSent;
    EXPECT_EQ(t.dispatchDue(c.ready, c.stagingEmpty, c.coming, c.complete, c.buffered), c.due)
        << c.ready << c.stagingEmpty << c.coming << c.complete << " " << c.buffered;
  }
  // The same arguments make a job due in a started utterance; here startUtterance() was never
  // called.
  Scheduler outside;
  EXPECT_FALSE(outside.dispatchDue(true, false, false, false, 0));
}

TEST(UttScheduler, WorkOfOneIteration) {
  struct Case {
    const char* what;
    State state;
    // The rows "chunk about to arrive" and "no chunk coming" differ only in jobInFlight. Backlog
    // 20 and 4 buffered frames make a chunk of 24, but waiting pays off only while a job is there
    // to bring them; otherwise one frame is rendered singly.
    bool inUtterance, jobInFlight;
    int64_t backlog;
    int rampLeft;
    // Ring limits depend on the work: an idle or listening frame waits if even one frame is in the
    // ring, while a ramp frame is still made at 7 and waits at 8. Speech waits at 8 too. Ending
    // the utterance does not wait for the ring to empty.
    View view;
    Work work;
    int frames;
  } cases[] = {
      {"idle, nothing waiting",
       State::kIdle,
       false,
       false,
       0,
       0,
       {0, 0, 0, 0, false},
       Work::kIdleFrame,
       0},
      {"idle, a frame in the ring",
       State::kIdle,
       false,
       false,
       0,
       0,
       {0, 1, 0, 0, false},
       Work::kWait,
       0},
      {"idle, a paste queued",
       State::kIdle,
       false,
       false,
       0,
       0,
       {0, 0, 1, 0, false},
       Work::kWait,
       0},
      {"ramping", State::kRamping, false, false, 0, 2, {0, 7, 0, 0, false}, Work::kRamp, 0},
      {"ramping, ring full",
       State::kRamping,
       false,
       false,
       0,
       2,
       {0, 8, 0, 0, false},
       Work::kWait,
       0},
      {"ramp over", State::kRamping, false, false, 0, 0, {0, 0, 0, 0, false}, Work::kWait, 0},
      {"first frames singly",
       State::kListening,
       true,
       false,
       0,
       0,
       {5, 0, 0, 0, false},
       Work::kSpeech,
       1},
      {"a whole chunk",
       State::kSpeaking,
       true,
       false,
       0,
       0,
       {30, 0, 0, 24, false},
       Work::kSpeech,
       24},
      {"chunk about to arrive",
       State::kSpeaking,
       true,
       true,
       20,
       0,
       {4, 0, 0, 24, false},
       Work::kWait,
       0},
      {"no chunk coming",
       State::kSpeaking,
       true,
       false,
       20,
       0,
       {4, 0, 0, 24, false},
       Work::kSpeech,
       1},
      {"ring full", State::kSpeaking, true, false, 0, 0, {5, 8, 0, 0, false}, Work::kWait, 0},
      {"utterance over",
       State::kSpeaking,
       true,
       false,
       0,
       0,
       {0, 3, 0, 0, true},
       Work::kEndUtterance,
       0},
      {"waiting for motion",
       State::kListening,
       true,
       true,
       0,
       0,
       {0, 0, 0, 0, false},
       Work::kWait,
       0},
      {"listening with idle frames",
       State::kListening,
       true,
       true,
       0,
       0,
       {0, 0, 0, 0, false, true},
       Work::kListenFrame,
       0},
      {"listening with idle frames, a frame in the ring",
       State::kListening,
       true,
       false,
       0,
       0,
       {0, 1, 0, 0, false, true},
       Work::kWait,
       0},
      {"listening with idle frames, a paste queued",
       State::kListening,
       true,
       false,
       0,
       0,
       {0, 0, 1, 0, false, true},
       Work::kWait,
       0},
      {"listening with idle frames, speech buffered",
       State::kListening,
       true,
       false,
       0,
       0,
       {2, 0, 0, 0, false, true},
       Work::kSpeech,
       1},
      {"idle frames while listening do not touch a ramp",
       State::kRamping,
       false,
       false,
       0,
       0,
       {0, 0, 0, 0, false, true},
       Work::kWait,
       0},
  };
  for (const Case& c : cases) {
    Scheduler s;
    s.state = c.state;
    s.inUtterance = c.inUtterance;
    s.jobInFlight = c.jobInFlight;
    s.backlog = c.backlog;
    s.rampLeft = c.rampLeft;
    const Decision d = s.next(c.view);
    // The std::string makes this compare text; two plain char pointers would be compared by
    // address.
    EXPECT_EQ(name(d.work), std::string(name(c.work))) << c.what;
    EXPECT_EQ(d.frames, c.frames) << c.what;
  }
}

// The walk of a listening utterance: every step within one driver frame of the previous step
// and of the start (where speech begins), wrapping at both ends of the driver video.
TEST(UttScheduler, ListenWalkStaysNextToItsStart) {
  // The offsets from the start repeat every four steps: 0, +1, 0, -1. From frame 0 of 48, step 3
  // therefore gives 47. With two frames both neighbours are the same frame, and with one every
  // step stays on 0.
  struct Case {
    int start, nt;
    std::vector<int> want;  // steps 0..7
  } cases[] = {
      {5, 48, {5, 6, 5, 4, 5, 6, 5, 4}},        {0, 48, {0, 1, 0, 47, 0, 1, 0, 47}},
      {47, 48, {47, 0, 47, 46, 47, 0, 47, 46}}, {1, 2, {1, 0, 1, 0, 1, 0, 1, 0}},
      {0, 1, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (int step = 0; step < 8; ++step)
      got.push_back(le::utt::listenWalkFrame(c.start, step, c.nt));
    EXPECT_EQ(got, c.want) << c.start << " of " << c.nt;
  }
}

TEST(UttScheduler, AnInterruptDropsTheUtterance) {
  struct Case {
    bool rampFromPulled;
    State want;
  } cases[] = {{true, State::kRamping}, {false, State::kIdle}};
  for (const Case& c : cases) {
    Scheduler s;
    // Leaves 3 of 8 frames received and the finish sent, so the checks below have values to see
    // cleared.
    finishing(s, 8, 3);
    s.speechStarted = true;
    s.largeChunk = true;
    s.jobInFlight = true;
    s.state = State::kSpeaking;
    EXPECT_EQ(s.interrupted(c.rampFromPulled, 4), c.rampFromPulled);
    EXPECT_EQ(s.state, c.want);
    EXPECT_FALSE(s.inUtterance || s.endSeen || s.finishSent || s.resetPending || s.speechStarted ||
                 s.largeChunk);
    EXPECT_EQ(s.received, 0);
    EXPECT_EQ(s.backlog, 0);
    EXPECT_EQ(s.total, -1);
    EXPECT_EQ(s.rampLeft, c.rampFromPulled ? 4 : 0);
    EXPECT_TRUE(s.jobInFlight);  // the job in flight is collected and discarded later
    // False marks a result that belongs to no current utterance: its 5 frames and total of 9 are
    // not taken over, but the in-flight flag is still cleared.
    s.noteCollected(false, 5, 9, 9);
    EXPECT_FALSE(s.jobInFlight);
    EXPECT_EQ(s.received, 0);
    EXPECT_EQ(s.total, -1);
  }
}

TEST(UttScheduler, RampWhileRampingReplacesIt) {
  Scheduler s;
  // Unlike endUtterance(), an interrupt can start a ramp without an utterance or any started
  // speech.
  ASSERT_TRUE(s.interrupted(true, 4));
  s.rampFrameDone();
  EXPECT_EQ(s.rampLeft, 3);
  ASSERT_TRUE(s.interrupted(true, 4));
  // The count starts afresh at 4 and does not add to the 3 frames left; rampTotal keeps the full
  // length while rampLeft counts down.
  EXPECT_EQ(s.rampLeft, 4);
  EXPECT_EQ(s.rampTotal, 4);
}

}  // namespace
