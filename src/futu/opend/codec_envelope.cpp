// Codec: the answer envelope (return codes, empty and failure answers, an answer's head).
#include <string>
#include <utility>

#include "futu/opend/codec.hpp"

namespace futu::opend {

// Translates between the wire's retType and the client's RET_ codes, and reads or writes the
// envelope fields that Responses have in common. On decoding, decode_response_head parses the
// body, then check_envelope turns retType into a code and picks the message text; decode_ret_msg
// chains the two. The encoders fill the same fields and hand them to serialize.
int ret_code(std::int32_t ret_type) noexcept {
  if (ret_type == pb::common::RetType_Succeed) return RET_OK;
  if (ret_type == pb::common::RetType_TimeOut) return RET_TIMEOUT;
  return RET_ERROR;
}

// Not a full inverse of ret_code: a retType other than Succeed and TimeOut becomes RET_ERROR there
// and comes back as Failed here.
std::int32_t ret_type_of(int ret) noexcept {
  if (ret == RET_OK) return pb::common::RetType_Succeed;
  if (ret == RET_TIMEOUT) return pb::common::RetType_TimeOut;
  return pb::common::RetType_Failed;
}

namespace detail {

Status check_envelope(std::int32_t ret_type, bool has_ret_msg, const std::string& ret_msg,
                      bool has_s2c, bool s2c_required, std::string_view what, int& ret,
                      std::string& msg) {
  ret = ret_code(ret_type);
  if (ret != RET_OK) {
    if (has_ret_msg && !ret_msg.empty()) {
      msg = ret_msg;
    } else {
      msg = std::string(what) + ": failed (retType " + std::to_string(ret_type) + ")";
    }
    // A failure answer is still well formed, so the Status is ok and the caller must look at ret.
    return {};
  }
  if (s2c_required && !has_s2c) {
    return Failure{std::string(what) + ": a successful answer without its data (s2c)"};
  }
  return {};
}

}  // namespace detail

std::string encode_empty_answer() {
  pb::qot_sub::Response rsp;  // every empty-S2C Response has these bytes
  rsp.set_rettype(pb::common::RetType_Succeed);
  // Touching s2c marks it present though it is empty, so a reader's has_s2c() holds.
  rsp.mutable_s2c();
  return serialize(rsp);
}

std::string encode_failure(std::int32_t ret_type, std::string_view ret_msg, std::int32_t err_code) {
  pb::qot_sub::Response rsp;  // fields 1-3 are those of every Response
  rsp.set_rettype(ret_type);
  rsp.set_retmsg(std::string(ret_msg));
  if (err_code != 0) rsp.set_errcode(err_code);
  return serialize(rsp);
}

Decoded<ResponseHead> decode_response_head(std::string_view body, std::string_view what) {
  // A Response of an empty S2C reads any s2c as unknown fields: the envelope of every protocol.
  pb::qot_sub::Response rsp;
  if (Status st = parse_message(body, rsp, what); !st.ok()) return Failure{st.error()};
  ResponseHead head;
  head.ret_type = rsp.rettype();
  head.ret_msg = rsp.retmsg();
  head.err_code = rsp.errcode();
  return head;
}

RetMsg decode_ret_msg(std::string_view body, std::string_view what) {
  auto head = decode_response_head(body, what);
  if (!head) return {RET_ERROR, head.error()};
  RetMsg out;
  // With s2c not required, check_envelope cannot fail, which is why its Status is dropped.
  std::string msg;
  (void)detail::check_envelope(head->ret_type, !head->ret_msg.empty(), head->ret_msg, true, false,
                               what, out.ret, msg);
  out.msg = std::move(msg);
  return out;
}

}  // namespace futu::opend
