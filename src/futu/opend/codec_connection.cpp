// Codec: the connection's requests and answers (InitConnect, KeepAlive, GetGlobalState).
#include <string>

#include "futu/opend/codec.hpp"

namespace futu::opend {

pb::init_connect::C2S make_init_connect(std::string_view client_id, bool recv_notify) {
  pb::init_connect::C2S c2s;
  c2s.set_clientver(kClientVersion);
  c2s.set_clientid(std::string(client_id));
  c2s.set_recvnotify(recv_notify);
  c2s.set_packetencalgo(kPacketEncAlgoNone);
  c2s.set_pushprotofmt(pb::common::ProtoFmt_Protobuf);
  return c2s;
}

pb::keep_alive::C2S make_keep_alive(std::int64_t epoch_seconds) {
  pb::keep_alive::C2S c2s;
  c2s.set_time(epoch_seconds);
  return c2s;
}

pb::get_global_state::C2S make_global_state_request(std::uint64_t user_id) {
  pb::get_global_state::C2S c2s;
  c2s.set_userid(user_id);
  return c2s;
}

Answer<pb::init_connect::S2C> decode_init_connect_answer(std::string_view body) {
  return decode_answer<pb::init_connect::Response>(body, "InitConnect");
}
Answer<pb::keep_alive::S2C> decode_keep_alive_answer(std::string_view body) {
  return decode_answer<pb::keep_alive::Response>(body, "KeepAlive");
}
Answer<pb::get_global_state::S2C> decode_global_state_answer(std::string_view body) {
  return decode_answer<pb::get_global_state::Response>(body, "GetGlobalState");
}

}  // namespace futu::opend
