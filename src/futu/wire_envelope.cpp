// Frame envelopes read by hand (see wire_reader.hpp): a push or an answer, the frames of the hot
// paths, is read into views of the payload; anything else, and the rare encodings whose meaning
// needs protobuf's merging (the body or an answer's table given more than once), goes through
// parse_frame, so both ways read every payload alike.
#include <stdexcept>

#include "futu/wire/framing.hpp"
#include "wire_reader.hpp"

namespace futu::wire {

using namespace detail;

struct FrameView::Parsed {
  Frame frame;
  std::string table;  // an answer's table, serialised again
};

const Frame& FrameView::frame() const {
  if (!parsed_) throw std::logic_error("FrameView: the frame was read as a push or an answer");
  return parsed_->frame;
}

namespace {

bool read_push(std::string_view bytes, FrameView::PushView& out) noexcept {
  Reader r(bytes);
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return false;
    if (f.tag == (1 << 3 | VARINT)) {
      out.kind = static_cast<PushKind>(static_cast<std::int32_t>(f.value));
    } else if (f.tag == (2 << 3 | VARINT)) {
      out.seq = f.value;
    } else if (f.tag == (3 << 3 | LEN)) {
      out.body = f.bytes;
    }
  }
  return true;
}

enum class Read { OK, UNREADABLE, NEEDS_PROTOBUF };

Read read_response(std::string_view bytes, FrameView::ResponseView& out) noexcept {
  Reader r(bytes);
  Field f;
  bool have_table = false;
  while (!r.done()) {
    if (!r.next(f)) return Read::UNREADABLE;
    switch (f.tag) {
      case 1 << 3 | VARINT:
        out.serial = f.value;
        break;
      case 2 << 3 | VARINT:
        out.ret = static_cast<std::int32_t>(f.value);
        break;
      case 3 << 3 | LEN:
        out.msg = f.bytes;
        break;
      case 4 << 3 | LEN:
        if (!table_readable(f.bytes)) return Read::UNREADABLE;
        if (have_table) return Read::NEEDS_PROTOBUF;  // two tables merge into one
        have_table = true;
        out.table = f.bytes;
        break;
      case 5 << 3 | LEN:
        out.page_req_key = f.bytes;
        break;
      default:
        break;
    }
  }
  return Read::OK;
}

}  // namespace

Decoded<FrameView> read_frame(std::string_view payload) {
  const auto unparsable = [&] {
    return Failure{"unparsable frame of " + std::to_string(payload.size()) + " bytes"};
  };
  if (payload.size() > kMaxFrameSize) return unparsable();
  // The one body field, if the frame has exactly one.
  Reader r(payload);
  Field f;
  Field body;
  int bodies = 0;
  while (!r.done()) {
    if (!r.next(f)) return unparsable();
    if (f.type() == LEN && f.number() >= 1 && f.number() <= 6) {
      body = f;
      ++bodies;
    }
  }
  if (bodies == 1 && body.number() == Frame::kPush) {
    FrameView::PushView push;
    if (!read_push(body.bytes, push)) return unparsable();
    return FrameView(push);
  }
  FrameView out;
  if (bodies == 1 && body.number() == Frame::kResponse) {
    switch (read_response(body.bytes, out.response_)) {
      case Read::OK:
        out.case_ = Frame::kResponse;
        return out;
      case Read::UNREADABLE:
        return unparsable();
      case Read::NEEDS_PROTOBUF:
        break;
    }
  }
  auto frame = parse_frame(payload);
  if (!frame) return Failure{frame.error()};
  auto parsed = std::make_shared<FrameView::Parsed>();
  parsed->frame = std::move(frame).value();
  FrameView view;
  view.case_ = parsed->frame.body_case();
  if (view.case_ == Frame::kPush) {
    const Push& p = parsed->frame.push();
    view.push_ = {p.kind(), p.seq(), p.body()};
  } else if (view.case_ == Frame::kResponse) {
    const Response& resp = parsed->frame.response();
    parsed->table = resp.table().SerializeAsString();
    view.response_.serial = resp.serial();
    view.response_.ret = resp.ret();
    view.response_.msg = resp.msg();
    view.response_.table = parsed->table;
    if (resp.has_page_req_key()) view.response_.page_req_key = resp.page_req_key();
  }
  view.parsed_ = std::move(parsed);
  return view;
}

}  // namespace futu::wire
