// The pool key (TCRConnectionParameters): comparison, copying, the option
// properties it accepts and its info texts.
// The password is compared exactly and wiped whenever it is replaced or the
// key goes; no text made here contains it.
#include <string>

#include "access/cr_connection_pool.h"
#include "access/cr_props.h"
#include "base/ascii.h"
#include "vio/vio_options.h"

namespace tavrin {

namespace {

// Both absent, or both present and equal by the object's own comparison.
template <class T>
bool SameOptions(const T* A, const T* B) {
  // With at least one pointer null, pointer equality is true only when both are, so the Equals
  // call below never runs on a null object or receives one.
  if (A == nullptr || B == nullptr) return A == B;
  return A->Equals(B);
}

// Makes Dest mirror Source: an object exactly where Source has one, with
// Source's values.
template <class T>
void MirrorOptions(const std::unique_ptr<T>& Source, std::unique_ptr<T>& Dest) {
  // A leftover object in Dest has to go: SameOptions treats a present object and an absent one as
  // different, even when the present one holds only defaults.
  if (!Source) {
    Dest.reset();
    return;
  }
  if (!Dest) Dest = std::make_unique<T>();
  Dest->Assign(Source.get());
}

// Field takes Value's characters; both old texts are wiped.
void SetSecret(TSecretString& Field, std::string Value) {
  Field.Assign(Value);
  WipeString(Value);
}

}  // namespace

TCRConnectionParameters::TCRConnectionParameters() = default;

TCRConnectionParameters::~TCRConnectionParameters() = default;

// The new key holds defaults, not this key's values; AssignTo does the copying.
std::unique_ptr<TCRConnectionParameters> TCRConnectionParameters::CreateInstance() const {
  return std::make_unique<TCRConnectionParameters>();
}

// Makes just the missing objects, so settings already stored survive a repeated call. A key that
// went through here no longer equals one whose option objects are absent, even if no option was
// changed.
void TCRConnectionParameters::CreateOptions() {
  if (!SSLOptions) SSLOptions = std::make_unique<TSSLOptions>();
  if (!HttpOptions) HttpOptions = std::make_unique<THttpOptions>();
  if (!ProxyOptions) ProxyOptions = std::make_unique<TProxyOptions>();
}

void TCRConnectionParameters::SetPassword(std::string_view Value) { Password.Assign(Value); }

std::string TCRConnectionParameters::ConnectionInfoText() const {
  // The last pair ends with a carriage return too, which lets InfoText append the pool part
  // without a separator.
  return "Username=" + Username + "\rServer=" + Server + "\r";
}

std::string TCRConnectionParameters::PoolInfoText() const {
  // Validate is spliced into the format string itself; this works because neither "True" nor
  // "False" contains a percent sign that Format would read.
  std::string fmt = "PoolId=%d\rMinPoolSize=%d\rMaxPoolSize=%d\rConnectionLifeTime=%d\rValidate=";
  fmt += Validate ? "True" : "False";
  fmt += "\r";
  // The lifetime is shown as the signed 32-bit number it is declared as.
  return Format(fmt.c_str(), PoolId, MinPoolSize, MaxPoolSize, static_cast<int32_t>(ConnectionLifetime));
}

std::string TCRConnectionParameters::InfoText() const { return ConnectionInfoText() + PoolInfoText(); }

// Decides which requests share a pool. OwnerContext and ConnectionTimeout are deliberately absent:
// GetConnectionPool copies the request's contexts into the pool it finds, and the timeout is
// passed along with each request. A new field that changes what a connection is must be added both
// here and in AssignTo.
bool TCRConnectionParameters::Equals(const TCRConnectionParameters* Other) const {
  if (Other == nullptr) return false;
  return PoolId == Other->PoolId && MinPoolSize == Other->MinPoolSize && MaxPoolSize == Other->MaxPoolSize &&
         ConnectionLifetime == Other->ConnectionLifetime && Validate == Other->Validate &&
         IOHandler == Other->IOHandler && ConnectionString == Other->ConnectionString &&
         Password == Other->Password && SameTextAscii(Username, Other->Username) &&
         SameTextAscii(Server, Other->Server) && SameOptions(SSLOptions.get(), Other->SSLOptions.get()) &&
         SameOptions(HttpOptions.get(), Other->HttpOptions.get()) &&
         SameOptions(ProxyOptions.get(), Other->ProxyOptions.get());
}

void TCRConnectionParameters::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TCRConnectionParameters*>(&Dest);
  if (d == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  // Stops self-assignment before SetPassword would be handed a view of the very field it is about
  // to replace.
  if (d == this) return;
  d->PoolId = PoolId;
  d->ConnectionString = ConnectionString;
  d->MinPoolSize = MinPoolSize;
  d->MaxPoolSize = MaxPoolSize;
  d->Username = Username;
  d->Server = Server;
  d->SetPassword(Password);
  d->ConnectionLifetime = ConnectionLifetime;
  d->Validate = Validate;
  d->IOHandler = IOHandler;
  // Equals ignores the contexts and the timeout, but a copy still carries them.
  d->OwnerContext[0] = OwnerContext[0];
  d->OwnerContext[1] = OwnerContext[1];
  d->ConnectionTimeout = ConnectionTimeout;
  // A copy without the objects the original has would never equal it.
  MirrorOptions(SSLOptions, d->SSLOptions);
  MirrorOptions(HttpOptions, d->HttpOptions);
  MirrorOptions(ProxyOptions, d->ProxyOptions);
}

// Works in three steps: check the number, convert the value, store it. A number outside the three
// groups raises, so the result is true whenever the call returns.
bool TCRConnectionParameters::SetProp(int32_t Prop, const Variant& Value) {
  // The groups are tested as ranges and depend on the numeric order of the constants. A number
  // inside a range but without a case below would be converted as text and then dropped.
  const bool http = Prop >= prUseHttp && Prop <= prHttpTrustServerCertificate;
  const bool proxy = Prop >= prProxyHostname && Prop <= prProxyUseSystemSettings;
  const bool ssl = (Prop >= prSSLCA && Prop <= prSSLCipher) || Prop == prSSLKeyPassword;
  if (!http && !proxy && !ssl) RaiseInvalidProp("TCRConnectionParameters.SetProp", Prop);

  // Convert first: a bad value must leave the key untouched.
  std::string text;
  bool flag = false;
  int32_t number = 0;
  uint8_t ordinal = 0;
  switch (Prop) {
    case prUseHttp:
    case prHttpTrustServerCertificate:
    case prProxyResolveDNS:
    case prProxyUseSystemSettings:
      flag = PropToBool(Value);
      break;
    case prProxyPort:
    case prProxySocksVersion:
      number = PropToInt(Value);
      break;
    case prHttpAuthenticationType:
      ordinal = PropToOrdinal(Value);
      break;
    default:
      text = PropToText(Value);
      break;
  }

  // Runs after the conversion because creating the objects already changes what the key equals.
  // All three are made, whichever group the property belongs to.
  CreateOptions();
  switch (Prop) {
    case prUseHttp: HttpOptions->Enabled = flag; break;
    case prHttpUrl: HttpOptions->Url = std::move(text); break;
    case prHttpUsername: HttpOptions->Username = std::move(text); break;
    case prHttpPassword: SetSecret(HttpOptions->Password, std::move(text)); break;
    case prHttpToken: SetSecret(HttpOptions->Token, std::move(text)); break;
    case prHttpAuthenticationType: HttpOptions->AuthenticationType = static_cast<THttpAuthenticationType>(ordinal); break;
    case prHttpTrustServerCertificate: HttpOptions->TrustServerCertificate = flag; break;
    case prProxyHostname: ProxyOptions->Hostname = std::move(text); break;
    case prProxyPort: ProxyOptions->Port = number; break;
    case prProxyUsername: ProxyOptions->Username = std::move(text); break;
    case prProxyPassword: SetSecret(ProxyOptions->Password, std::move(text)); break;
    case prProxySocksVersion:
      // Only the low 8 bits are kept, so 5 stays 5 and 261 (256 + 5) also becomes 5.
      ProxyOptions->SocksVersion = static_cast<TCRSocksVersion>(static_cast<uint8_t>(number & 0xFF));
      break;
    case prProxyResolveDNS: ProxyOptions->ResolveDNS = flag; break;
    case prProxyUseSystemSettings: ProxyOptions->UseSystemSettings = flag; break;
    case prSSLCA: SSLOptions->CA = std::move(text); break;
    case prSSLCert: SSLOptions->Cert = std::move(text); break;
    case prSSLKey: SSLOptions->Key = std::move(text); break;
    case prSSLCipher: SSLOptions->Cipher = std::move(text); break;
    case prSSLKeyPassword: SetSecret(SSLOptions->KeyPassword, std::move(text)); break;
    default: break;
  }
  WipeString(text);
  return true;
}

}  // namespace tavrin
