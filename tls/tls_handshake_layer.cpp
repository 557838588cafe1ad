// The shared part of the handshake layers: alert codes and levels, the
// handshaking flag and the sending of alerts.
#include "tls/tls_handshake_layer.h"

#include <array>

#include "tls/tls_record_layer.h"

namespace tavrin {

namespace {

// By TKqAlertDescription ordinal.
constexpr std::array<uint8_t, kKqAlertDescriptionCount> kAlertCodes{
    0,  10, 20, 21, 22, 30, 40, 42, 43, 44, 45, 46, 47, 48, 49, 50,
    51, 60, 70, 71, 80, 86, 90, 100, 109, 110, 112, 113, 115, 116, 120};

}  // namespace

uint8_t AlertDescriptionToByte(TKqAlertDescription Description) noexcept {
  const size_t i = static_cast<size_t>(Description);
  return i < kAlertCodes.size() ? kAlertCodes[i] : kAlertCodes[static_cast<size_t>(adInternalError)];
}

bool ByteToAlertDescription(uint8_t Value, TKqAlertDescription& Description) noexcept {
  for (size_t i = 0; i < kAlertCodes.size(); ++i) {
    if (kAlertCodes[i] == Value) {
      Description = static_cast<TKqAlertDescription>(i);
      return true;
    }
  }
  return false;
}

TKqAlertLevel AlertLevelOf(TKqAlertDescription Description) noexcept {
  switch (Description) {
    case adBadCertificate:
    case adUnsupportedCertificate:
    case adCertificateRevoked:
    case adCertificateExpired:
    case adCertificateUnknown:
    case adUserCanceled:
    case adNoRenegotiation:
      return alWarning;
    default:
      return alFatal;
  }
}

THandshakeLayer::THandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options)
    : Records(RecordLayer), Settings(Options) {}

THandshakeLayer::~THandshakeLayer() = default;

void THandshakeLayer::SetHandshaking(bool Value) {
  if (Handshaking == Value) return;
  Handshaking = Value;
  if (Value)
    Records.HandshakeDone().ResetEvent();
  else
    Records.HandshakeDone().SetEvent();
}

void THandshakeLayer::SendAlertAndRaise(TKqAlertDescription Description, TKqErrorCode ErrorCode) {
  const uint8_t alert[2] = {static_cast<uint8_t>(AlertLevelOf(Description) == alWarning ? 1 : 2),
                            AlertDescriptionToByte(Description)};
  Records.WriteRecords(alert, 2, ctAlert);
  throw EKqAlertError(ErrorCode);
}

}  // namespace tavrin
