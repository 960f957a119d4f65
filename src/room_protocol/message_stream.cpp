/*
 * Cuts stream bytes into MessagePack objects and hands out the socket streams a server opens. The
 * reader's next() alternates decoding what is buffered and reading more, until an object is
 * complete, the limit is reached or the stream ends. The acceptor spawns an accept loop on the
 * session; each accepted stream gets its own task that reads the hello under a deadline, raises
 * the limit to message size and queues the stream in shared state, waking next(). The tasks hold
 * only weak pointers to the session and that state; the destructor marks it dropped, so late tasks
 * discard what they find.
 */
#include "room_protocol/message_stream.hpp"

#include "transport/quic/asio.hpp"  // before any other asio user

#include <fmt/format.h>

#include "common/h3/constants.hpp"
#include "common/codec/reader.hpp"
#include "common/log.hpp"
#include "transport/quic/deadline.hpp"

namespace vorn::room {

namespace {
constexpr std::string_view kLog = "vorn::h3";
}

asio::awaitable<Result<std::optional<Bytes>, codec::DecodeError>> MsgPackStreamReader::next() {
  for (;;) {
    // Decoding comes first, so bytes left over from an earlier read can yield an object without
    // waiting on the stream.
    auto object = decoder_.decode(chain_);
    if (!object) co_return fail(object.error());
    if (object->has_value()) co_return std::move(*object);
    // Reaching the limit with no complete object means more bytes cannot help, and it keeps
    // read_chunk from being asked for zero bytes.
    if (chain_.size() >= max_object_) {
      co_return fail(codec::DecodeError{codec::DecodeError::Kind::TooLarge,
                                        fmt::format("message larger than {} bytes", max_object_)});
    }
    // Never more than the rest of the limit, so the buffer stays within it.
    auto chunk = co_await stream_.read_chunk(max_object_ - chain_.size());
    if (!chunk) co_return fail(codec::DecodeError{codec::DecodeError::Kind::Io, chunk.error().message()});
    if (!chunk->has_value()) {
      // The end is clean only with no partial object buffered.
      if (chain_.empty()) co_return std::optional<Bytes>{};
      co_return fail(codec::DecodeError{codec::DecodeError::Kind::Io, "unexpected end of file"});
    }
    chain_.push(std::move(**chunk));
  }
}

// ---------------------------------------------------------------------------

struct UniStreamAcceptor::Shared {
  Shared(const asio::any_io_executor& ex, std::chrono::milliseconds timeout) : ready(ex), hello_timeout(timeout) {}
  quic::Event ready;
  std::deque<IncomingUniStream> queue;
  std::optional<quic::ConnectionError> ended;
  // Set only by the destructor; the tasks check it after each wait.
  bool dropped = false;
  std::chrono::milliseconds hello_timeout;
};

namespace {

using Shared = UniStreamAcceptor::Shared;

asio::awaitable<Result<codec::UniHello, std::string>> read_hello(MsgPackStreamReader& reader) {
  auto object = co_await reader.next();
  if (!object) co_return fail(object.error().message());
  if (!object->has_value()) co_return fail(std::string("stream ended before its hello"));
  auto decoded = codec::decode_uni_hello((*object)->span());
  if (!decoded) co_return fail(decoded.error().message());
  co_return std::move(decoded).value();
}

asio::awaitable<void> take_stream(std::weak_ptr<Shared> weak, webtransport::IncomingStream incoming,
                                  std::chrono::milliseconds timeout) {
  MsgPackStreamReader reader(std::move(incoming.stream), codec::kMaxSocketHelloSize);
  auto hello = co_await quic::with_deadline(read_hello(reader), std::chrono::steady_clock::now() + timeout);
  // Either the deadline's result or the hello inside it failing stops the stream.
  if (!hello || !*hello) {
    log::warn(kLog, "reading hello for new uni stream failed");
    reader.stream().stop(h3::kH3StreamCreationError);
    co_return;
  }
  // Locked only after the hello, so a stream whose acceptor is gone is dropped here along with its
  // reader.
  auto shared = weak.lock();
  if (!shared || shared->dropped) co_return;
  // The hello is a finished object, so this sits between objects, as set_max_object needs.
  reader.set_max_object(codec::kMaxSocketMessageSize);
  shared->queue.push_back(IncomingUniStream{std::move(**hello), std::move(reader), std::move(incoming.tracked)});
  shared->ready.notify();
}

asio::awaitable<void> accept_loop(std::weak_ptr<webtransport::Session> weak_session, std::weak_ptr<Shared> weak) {
  for (;;) {
    auto session = weak_session.lock();
    if (!session) co_return;
    auto accepting = session->accept_uni();
    // No strong reference is held while accepting, so the loop does not keep the session alive.
    session.reset();
    auto accepted = co_await std::move(accepting);
    auto shared = weak.lock();
    if (!shared || shared->dropped) co_return;
    if (!accepted) {
      // The error is stored once and the loop stops; next() reports it only after the queue is
      // empty.
      shared->ended = accepted.error();
      shared->ready.notify();
      co_return;
    }
    session = weak_session.lock();
    if (!session) co_return;
    // Each hello is read in its own task, so one slow stream does not hold up the accepting of
    // others.
    session->spawn(take_stream(weak, std::move(accepted).value(), shared->hello_timeout));
  }
}

}  // namespace

UniStreamAcceptor::UniStreamAcceptor(const std::shared_ptr<webtransport::Session>& session,
                                     std::chrono::milliseconds hello_timeout)
    : shared_(std::make_shared<Shared>(session->executor(), hello_timeout)) {
  session->spawn(accept_loop(session, shared_));
}

UniStreamAcceptor::~UniStreamAcceptor() {
  shared_->dropped = true;
  // Clearing now releases held streams at once, instead of when the last task drops the shared
  // state.
  shared_->queue.clear();
  shared_->ready.notify();
}

asio::awaitable<Result<IncomingUniStream, quic::ConnectionError>> UniStreamAcceptor::next() {
  // A local copy keeps the shared state alive through a wait even if the acceptor is destroyed
  // meanwhile.
  auto shared = shared_;
  for (;;) {
    // Queued streams come before the stored end, so streams accepted before it are still handed
    // out.
    if (!shared->queue.empty()) {
      IncomingUniStream stream = std::move(shared->queue.front());
      shared->queue.pop_front();
      co_return stream;
    }
    if (shared->ended) co_return fail(*shared->ended);
    if (shared->dropped) co_return fail(quic::ConnectionError{});
    bool woke = co_await shared->ready.wait();
    if (!woke) co_return fail(quic::ConnectionError{});
  }
}

}  // namespace vorn::room
