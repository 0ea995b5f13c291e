/*
 * Exercises the unbuffered stream, the cancellable context and the error type. The stream tests
 * run a sender or a canceller on its own thread, and where a sender must be blocked they first
 * wait for its atomic flag and then sleep, so it has most likely reached Send. Checks on blocking
 * thus depend on timing.
 */
#include "core/stream.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/error.hpp"

namespace vup::core {
namespace {

using namespace std::chrono_literals;

TEST(Stream, SendWaitsForTheReceiverAndCloseEndsIt) {
  auto s = std::make_shared<Stream<std::string>>();
  std::atomic<int> delivered{0};
  std::atomic<bool> sending{false};
  std::jthread sender([&] {
    for (const char* v : {"a", "b"}) {
      sending = true;
      ASSERT_TRUE(s->Send(v));
      ++delivered;
    }
    s->Close();
  });
  // The sender is inside its first Send before the wait begins, so a Send
  // that returned without a receiver would be counted.
  ASSERT_TRUE([&] {
    for (int i = 0; i < 5000 && !sending; ++i) std::this_thread::sleep_for(1ms);
    return sending.load();
  }()) << "the sender thread never started";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered.load(), 0) << "an unbuffered send must wait for a receiver";
  EXPECT_EQ(s->Receive(), "a");
  EXPECT_EQ(s->Receive(), "b");
  EXPECT_EQ(s->Receive(), std::nullopt);
  // The sender closes the stream after its second increment, so the nullopt just received means
  // the count has settled, without a join.
  EXPECT_EQ(delivered.load(), 2);
}

TEST(Stream, ReceiveEndsOnCancellationAndCancelledSendWithdraws) {
  auto s = std::make_shared<Stream<int>>();
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.Cancel();
  });
  int v = 0;
  EXPECT_EQ(s->Receive(ctx, v), Got::kCancelled);

  Context sendCtx;
  std::atomic<bool> sending{false};
  std::jthread sender([&] {
    sending = true;
    EXPECT_FALSE(s->Send(7, sendCtx));
  });
  for (int i = 0; i < 5000 && !sending; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sending) << "the sender thread never started";
  std::this_thread::sleep_for(30ms);
  sendCtx.Cancel();
  // Joining makes sure Send has returned before the stream is polled, so ReceiveFor cannot meet a
  // 7 still on offer.
  sender.join();
  bool closed = false;
  EXPECT_EQ(s->ReceiveFor(20ms, &closed), std::nullopt) << "a withdrawn value must not arrive";
  EXPECT_FALSE(closed);
}

TEST(Context, CancelIsSharedByCopiesAndIdempotent) {
  Context a;
  Context b = a;
  EXPECT_FALSE(b.WaitFor(10ms));
  a.Cancel();
  a.Cancel();
  EXPECT_TRUE(b.Cancelled());
  b.Wait();
}

TEST(Error, WrapKeepsTheCauseAndSentinelsCompareByIdentity) {
  const Error sentinel("entry not found");
  Error wrapped = Wrap("failed to initialize clipboard", sentinel);
  EXPECT_EQ(wrapped.Text(), "failed to initialize clipboard: entry not found");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_TRUE(wrapped.Is(sentinel));
  // Equal text is not enough for Is: this error was built separately and shares nothing with the
  // sentinel.
  EXPECT_FALSE(Error("entry not found").Is(sentinel));
  EXPECT_EQ(ErrnoError("open /x", ENOENT).Text(), "open /x: no such file or directory");
}

}  // namespace
}  // namespace vup::core
