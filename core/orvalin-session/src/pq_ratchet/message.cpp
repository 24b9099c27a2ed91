#include <algorithm>

#include "orvalin/fatal.hpp"
#include "orvalin/session/pq_ratchet.hpp"

namespace orvalin::session::pq_ratchet {

namespace {

std::uint8_t* put_u32(std::uint8_t* out, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i)
    *out++ = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

std::uint32_t get_u32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::size_t kPubOffset = 1;
constexpr std::size_t kCtOffset = kPubOffset + kEpochPubSize;
constexpr std::size_t kPnOffset = kCtOffset + kEpochCtSize;
constexpr std::size_t kNOffset = kPnOffset + 4;
static_assert(kPnOffset == 2273 && kNOffset == 2277 && kHeaderSize == 2281);

}  // namespace

std::size_t RatchetMessage::size() const noexcept {
  return 1 + header.epoch_pub.size() + header.epoch_ct.size() + 8 + body.size();
}

void write_header(std::span<std::uint8_t, kHeaderSize> out, Bytes epoch_pub, Bytes epoch_ct,
                  std::uint32_t pn, std::uint32_t n) noexcept {
  ORVALIN_ASSERT(epoch_pub.size() == kEpochPubSize && epoch_ct.size() == kEpochCtSize,
                 "a message made by encrypt has full-size KEM fields");
  std::uint8_t* p = out.data();
  *p++ = kWireVersion;
  p = std::copy(epoch_pub.begin(), epoch_pub.end(), p);
  p = std::copy(epoch_ct.begin(), epoch_ct.end(), p);
  p = put_u32(p, pn);
  put_u32(p, n);
}

void RatchetMessage::write_header(std::span<std::uint8_t, kHeaderSize> out) const noexcept {
  pq_ratchet::write_header(out, header.epoch_pub, header.epoch_ct, header.pn, header.n);
}

void RatchetMessage::write(std::span<std::uint8_t> out) const noexcept {
  std::uint8_t* p = out.data();
  *p++ = kWireVersion;
  p = std::copy(header.epoch_pub.begin(), header.epoch_pub.end(), p);
  p = std::copy(header.epoch_ct.begin(), header.epoch_ct.end(), p);
  p = put_u32(p, header.pn);
  p = put_u32(p, header.n);
  std::copy(body.begin(), body.end(), p);
}

std::vector<std::uint8_t> RatchetMessage::to_bytes() const {
  std::vector<std::uint8_t> out(size());
  write(out);
  return out;
}

RatchetMessageView RatchetMessage::view() const noexcept {
  return RatchetMessageView{header.epoch_pub, header.epoch_ct, header.pn, header.n, body};
}

Result<RatchetMessageView, SessionError> RatchetMessageView::parse(Bytes bytes) {
  if (bytes.size() < kHeaderSize + kMinBodySize || bytes[0] != kWireVersion)
    return Err(SessionError::PqRatchetFailed);
  const auto* p = bytes.data();
  return RatchetMessageView{bytes.subspan(kPubOffset, kEpochPubSize),
                            bytes.subspan(kCtOffset, kEpochCtSize), get_u32(p + kPnOffset),
                            get_u32(p + kNOffset), bytes.subspan(kHeaderSize)};
}

Result<RatchetMessage, SessionError> RatchetMessage::from_bytes(Bytes bytes) {
  auto view = RatchetMessageView::parse(bytes);
  if (!view) return Err(view.error());
  RatchetMessage message;
  message.header.epoch_pub.assign(view->epoch_pub.begin(), view->epoch_pub.end());
  message.header.epoch_ct.assign(view->epoch_ct.begin(), view->epoch_ct.end());
  message.header.pn = view->pn;
  message.header.n = view->n;
  message.body.assign(view->body.begin(), view->body.end());
  return message;
}

}  // namespace orvalin::session::pq_ratchet
