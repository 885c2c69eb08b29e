#pragma once
// One write pass's packets on their way to the socket: gathered into batches for segmentation
// offload, with path-MTU probes sent on their own, a batch the socket would not take kept until
// it is writable, and the pacing charge of the pass decided.
//
// The packets come from a source, `ngtcp2_ssize next(std::uint8_t* dest, std::size_t cap,
// std::uint8_t& ecn)` (a packet's length, 0 when there is nothing to send now, or a negative
// library error) with `bool pending()` (stream data or datagrams are still queued); they go to a
// sink, `bool send(const std::uint8_t* data, std::size_t len, std::size_t seg, std::uint8_t ecn)`
// (false: the socket would block).
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

namespace cv::net::detail {

struct PacketShape {
  std::size_t max_udp = 1200;    // the path's packet size: every packet of a batch but its last has it
  std::size_t max_pkt = 1200;    // at least max_udp; larger packets are probes
  std::size_t max_segs = 1;      // packets one send may carry
  std::size_t packet_limit = 512;  // packets of one pass, so that received packets get in between
};

class PacketWriter {
public:
  enum class Stop {
    Drained,  // the source had nothing more to send now
    Limit,    // the pass wrote its packet limit; more may follow in the next pass
    Blocked,  // the socket would not take a send; see holding()
    Error,    // the source failed with `error`; nothing of the pass's last batch was sent
  };
  struct Result {
    Stop stop = Stop::Drained;
    std::size_t packets = 0;
    ngtcp2_ssize error = 0;
    // The pass sent data with more queued behind it (or was cut short): the next packet's
    // earliest time follows from it. A pass that emptied the queues charges nothing, which saves
    // a wake-up for a deadline that nothing waits for.
    bool charge_pacing = false;
  };

  // A batch the socket would not take, waiting for writability.
  bool holding() const { return held_len_ > 0; }
  // Sends the held batch; true when it went out (or there was none).
  template <class Sink>
  bool resend_held(Sink& sink) {
    if (held_len_ == 0) return true;
    if (!sink.send(tx_.get(), held_len_, held_seg_, held_ecn_)) return false;
    held_len_ = 0;
    return true;
  }

  template <class Source, class Sink>
  Result run(const PacketShape& shape, Source& source, Sink& sink);

  // For tests: the capacity of the pass's buffer.
  std::size_t capacity() const { return cap_; }

private:
  void reserve(std::size_t n) {
    if (cap_ >= n) return;
    cap_ = n;
    // Not zero-filled: every byte sent is written first.
    tx_.reset(new std::uint8_t[cap_]);
  }

  std::unique_ptr<std::uint8_t[]> tx_;
  std::size_t cap_ = 0;
  std::size_t held_len_ = 0, held_seg_ = 0;
  std::uint8_t held_ecn_ = 0;
  std::vector<std::uint8_t> probe_;
};

template <class Source, class Sink>
PacketWriter::Result PacketWriter::run(const PacketShape& shape, Source& source, Sink& sink) {
  Result r;
  if (held_len_ > 0) {
    r.stop = Stop::Blocked;
    return r;
  }
  const std::size_t max_udp = shape.max_udp;
  const std::size_t max_pkt = std::max(shape.max_pkt, max_udp);
  const std::size_t max_segs = std::max<std::size_t>(1, shape.max_segs);
  // Room for a probe at the end of a full batch.
  reserve(max_udp * max_segs + max_pkt);
  std::size_t off = 0, nseg = 0;
  std::uint8_t ecn = 0;

  auto flush = [&]() -> bool {
    if (off == 0) return true;
    const std::size_t len = off;
    const std::size_t seg = nseg == 1 ? len : max_udp;
    off = 0;
    nseg = 0;
    if (!sink.send(tx_.get(), len, seg, ecn)) {
      // The batch is already at the start of tx_: keep it there until the socket is writable.
      held_len_ = len;
      held_seg_ = seg;
      held_ecn_ = ecn;
      return false;
    }
    return true;
  };
  auto blocked = [&] {
    r.stop = Stop::Blocked;
    r.charge_pacing = true;
    return r;
  };

  while (r.packets < shape.packet_limit) {
    std::uint8_t* dest = tx_.get() + off;
    std::uint8_t pkt_ecn = 0;
    const ngtcp2_ssize n = source.next(dest, max_pkt, pkt_ecn);
    if (n < 0) {
      r.stop = Stop::Error;
      r.error = n;
      return r;
    }
    if (n == 0) break;
    ++r.packets;
    const auto len = static_cast<std::size_t>(n);
    if (len > max_udp) {
      // A probe goes out on its own after the batch before it; when the socket is full it
      // counts as lost.
      probe_.assign(dest, dest + len);
      if (!flush()) return blocked();
      if (!sink.send(probe_.data(), probe_.size(), probe_.size(), pkt_ecn)) return blocked();
      continue;
    }
    if (nseg > 0 && pkt_ecn != ecn) {
      // One marking per send: the batch so far goes first and this packet starts the next one
      // (when the socket is full it counts as lost).
      if (!flush()) return blocked();
      std::memmove(tx_.get(), dest, len);
    }
    if (nseg == 0) ecn = pkt_ecn;
    off += len;
    ++nseg;
    // A batch ends at a shorter packet (only the last may be) or when it is full.
    if (len < max_udp || nseg >= max_segs) {
      if (!flush()) return blocked();
    }
  }
  const bool sent = flush();
  r.charge_pacing = r.packets > 0 && source.pending();
  if (!sent) {
    r.stop = Stop::Blocked;
    return r;
  }
  r.stop = r.packets >= shape.packet_limit ? Stop::Limit : Stop::Drained;
  return r;
}

}  // namespace cv::net::detail
