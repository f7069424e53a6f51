/*
 * Converts ratchet state to and from the MessagePack files kept in the storage directory. A
 * received ratchet is a small map, and its decoder turns every malformed input into an empty
 * result. A destination's own ratchets are a packed key list stored as one binary value beside the
 * identity's signature over exactly those bytes, so decoding checks the signature before it
 * unpacks any key.
 */
#include "storage/ratchet_files.h"

#include "rns/error.h"
#include "rns/msgpack.h"

namespace RNS::storage {

Bytes encode_received_ratchet(const ReceivedRatchet& ratchet) {
  return pack(MsgpackValue::Map{{"ratchet", ratchet.ratchet}, {"received", ratchet.received}});
}

// unpack_prefix reads only the first value, so trailing bytes are ignored; a field of the wrong
// type ends in the same empty result through the MsgpackError catch.
std::optional<ReceivedRatchet> decode_received_ratchet(ByteView file) {
  try {
    const MsgpackValue value = unpack_prefix(file).value;
    const MsgpackValue* ratchet = value.find("ratchet");
    const MsgpackValue* received = value.find("received");
    if (ratchet == nullptr || received == nullptr) return std::nullopt;
    ReceivedRatchet decoded{ratchet->as_bin(), received->as_float()};
    if (decoded.ratchet.size() != Identity::RATCHETSIZE_BYTES) return std::nullopt;
    return decoded;
  } catch (const MsgpackError&) {
    return std::nullopt;
  }
}

std::filesystem::path received_ratchet_path(const std::filesystem::path& storagepath, const Hash16& destination) {
  return storagepath / "ratchets" / hexrep(destination);
}

Bytes encode_destination_ratchets(const Identity& identity, const std::vector<Bytes>& private_keys) {
  MsgpackValue::Array keys(private_keys.begin(), private_keys.end());
  // The list is packed once and stored as binary, so the decoder validates the very bytes that
  // were signed without re-encoding anything.
  Bytes packed = pack(MsgpackValue(std::move(keys)));
  Bytes signature = identity.sign(packed);
  return pack(MsgpackValue::Map{{"signature", std::move(signature)}, {"ratchets", std::move(packed)}});
}

std::vector<Bytes> decode_destination_ratchets(const Identity& identity, ByteView file) {
  const MsgpackValue value = unpack_prefix(file).value;
  const MsgpackValue* signature = value.find("signature");
  const MsgpackValue* packed = value.find("ratchets");
  if (signature == nullptr || packed == nullptr) throw InvalidArgumentError("it holds no signed ratchets");
  if (!identity.validate(signature->as_bin(), packed->as_bin())) {
    throw InvalidArgumentError("its signature is not the destination's");
  }
  std::vector<Bytes> keys;
  // The list is unpacked only after the signature check, and one key of the wrong length rejects
  // the whole file rather than being skipped.
  const MsgpackValue list = unpack(packed->as_bin());
  for (const auto& key : list.as_array()) {
    if (key.as_bin().size() != Identity::RATCHETSIZE_BYTES) throw InvalidArgumentError("it holds a key of the wrong size");
    keys.push_back(key.as_bin());
  }
  return keys;
}

}  // namespace RNS::storage
