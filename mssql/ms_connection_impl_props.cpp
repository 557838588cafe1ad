// SetProp and GetProp of TMSSQLConnection: the options of the SQL Server
// connection, the ids that are only stored, and the hand-over of all other
// ids to the base connection (which fails for an unknown one).
#include "mssql/ms_connection.h"

namespace tavrin {

// Returns true once an id is handled. Apart from the database, the quoted identifier and the
// provider, the cases of this switch only store a field, so an open session does not change at
// that moment; the value counts when it is next read, for instance by the set-up batch after a
// login.
bool TMSSQLConnection::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    // InitInternalCommand also hands this value to internal commands, so it affects more than the
    // login.
    case prConnectionTimeout:
      ConnectionTimeout = PropToInt(Value);
      return true;
    case prDatabase:
      // Goes through the setter because a live connection has to switch on the server too. It can
      // raise: for a blank name while connected, or when the server refuses, in which case the old
      // name is restored.
      SetDatabase(PropToText(Value));
      return true;
    case prPort:
      Port = PropToInt(Value);
      return true;
    case prMultipleConnections:
      MultipleConnections = PropToBool(Value);
      return true;
    case prIPVersion:
      IPVersion = static_cast<TIPVersion>(PropToOrdinal(Value));
      return true;
    case prAuthentication:
      Authentication = PropToOrdinal(Value);
      return true;
    case prQuotedIdentifier: {
      const bool v = PropToBool(Value);
      // The batch is sent only for a real change on an open connection, and before the field is
      // stored. If it fails, QuotedIdentifier still matches the session. Turning true into false
      // while connected sends the OFF statement at once; while disconnected BuildSessionSetupBatch
      // sends it after the next login.
      if (v != QuotedIdentifier && Connected)
        RunBatch(v ? "SET QUOTED_IDENTIFIER ON" : "SET QUOTED_IDENTIFIER OFF");
      QuotedIdentifier = v;
      return true;
    }
    case prEncrypt:
      Encrypt = PropToBool(Value);
      return true;
    case prPacketSize:
      PacketSize = PropToInt(Value);
      return true;
    case prApplicationName:
      ApplicationName = PropToText(Value);
      return true;
    case prAutoTranslate:
      // RunBatch and RunQuery copy this into each new command context, so it applies from the
      // connection's next own statement without a reconnect.
      AutoTranslate = PropToBool(Value);
      return true;
    case prProvider:
      // Changing to another provider frees an owned connector and leaves the connection
      // disconnected; setting the current one again does nothing.
      SetProvider(static_cast<TMSProvider>(PropToOrdinal(Value)));
      return true;
    case prMultipleActiveResultSets:
      MultipleActiveResultSets = PropToBool(Value);
      return true;
    case prTrustServerCertificate:
      TrustServerCertificate = PropToBool(Value);
      return true;
    case prDefaultLockTimeout:
      // Takes effect only together with SetLockTimeout, and only at the next session set-up. An
      // open session keeps the lock time-out it already has.
      DefaultLockTimeout = PropToInt(Value);
      return true;
    case prSetLockTimeout:
      SetLockTimeout = PropToBool(Value);
      return true;
    case prLocaleIdentifier:
      LocaleIdentifier = PropToInt(Value);
      return true;
    case prApplicationIntent:
      ApplicationIntent = static_cast<TApplicationIntent>(PropToOrdinal(Value));
      return true;
    case prTrustSelfSignedCertificate:
      TrustSelfSignedCertificate = PropToBool(Value);
      return true;
    case prHostNameInCertificate:
      HostNameInCertificate = PropToText(Value);
      return true;
    case prServerCertificate:
      ServerCertificate = PropToText(Value);
      return true;
    case prCharset:
      Charset = PropToText(Value);
      return true;
    case prUseNoBrowseTable:
      UseNoBrowseTable = PropToBool(Value);
      return true;
    case prWideMemos:
      WideMemos = PropToBool(Value);
      return true;
    default:
      // The stored ids are tried before the base, so an id known to both would stop here and never
      // reach the base.
      if (SetStoredProp(Prop, Value)) return true;
      return TCRConnection::SetProp(Prop, Value);
  }
}

// Mirrors SetProp: the switch, then the stored ids, then the base. Reading is a plain field access
// except for the last insert id.
bool TMSSQLConnection::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prConnectionTimeout:
      Value = Variant(ConnectionTimeout);
      return true;
    case prDatabase:
      // The name as last set, not asked from the server. SetDatabase puts the old name back when a
      // switch fails, so a refused name is not reported.
      Value = Variant(Database);
      return true;
    case prPort:
      Value = Variant(Port);
      return true;
    case prLastInsertId:
      // Each read runs a query on the server, so it takes the connection lock, needs an open
      // transport and can raise. The result is 0 when the session has no identity value yet.
      Value = Variant(GetLastIdentity());
      return true;
    case prMultipleConnections:
      Value = Variant(MultipleConnections);
      return true;
    case prIPVersion:
      // Enumerations leave as their ordinal number, the form in which SetProp takes them back
      // through PropToOrdinal.
      Value = Variant(static_cast<uint8_t>(IPVersion));
      return true;
    case prAuthentication:
      Value = Variant(Authentication);
      return true;
    case prQuotedIdentifier:
      Value = Variant(QuotedIdentifier);
      return true;
    case prEncrypt:
      Value = Variant(Encrypt);
      return true;
    case prPacketSize:
      Value = Variant(PacketSize);
      return true;
    case prApplicationName:
      Value = Variant(ApplicationName);
      return true;
    case prAutoTranslate:
      Value = Variant(AutoTranslate);
      return true;
    case prProvider:
      Value = Variant(static_cast<uint8_t>(Provider));
      return true;
    case prMultipleActiveResultSets:
      Value = Variant(MultipleActiveResultSets);
      return true;
    case prTrustServerCertificate:
      Value = Variant(TrustServerCertificate);
      return true;
    case prDefaultLockTimeout:
      Value = Variant(DefaultLockTimeout);
      return true;
    case prSetLockTimeout:
      Value = Variant(SetLockTimeout);
      return true;
    case prApplicationIntent:
      Value = Variant(static_cast<uint8_t>(ApplicationIntent));
      return true;
    case prTrustSelfSignedCertificate:
      Value = Variant(TrustSelfSignedCertificate);
      return true;
    case prHostNameInCertificate:
      Value = Variant(HostNameInCertificate);
      return true;
    case prServerCertificate:
      Value = Variant(ServerCertificate);
      return true;
    case prCharset:
      Value = Variant(Charset);
      return true;
    case prUseNoBrowseTable:
      Value = Variant(UseNoBrowseTable);
      return true;
    default:
      if (GetStoredProp(Prop, Value)) return true;
      return TCRConnection::GetProp(Prop, Value);
  }
}

// Answers false for an id it does not know, which tells SetProp to try the base. Everything lands
// in the one Stored structure, so Assign copies all of these values in a single assignment and a
// new field there needs no further line in Assign.
bool TMSSQLConnection::SetStoredProp(int32_t Prop, const Variant& Value) {
  StoredOptions& s = Stored;
  switch (Prop) {
    case prMSText1017: s.Text1017 = PropToText(Value); return true;
    case prMSText1019: s.Text1019 = PropToText(Value); return true;
    case prMSText1025: s.Text1025 = PropToText(Value); return true;
    case prMSText1031: s.Text1031 = PropToText(Value); return true;
    case prMSText1042: s.Text1042 = PropToText(Value); return true;
    case prMSText1083: s.Text1083 = PropToText(Value); return true;
    case prMSText1040: s.Text1040 = PropToText(Value); return true;
    case prMSText1050: s.Text1050 = PropToText(Value); return true;
    case prMSFlag1030: s.Flag1030 = PropToBool(Value); return true;
    case prMSFlag1079: s.Flag1079 = PropToBool(Value); return true;
    case prMSFlag1081: s.Flag1081 = PropToBool(Value); return true;
    case prMSValue1041: s.Value1041 = PropToInt(Value); return true;
    case prMSValue1021: s.Value1021 = PropToInt(Value); return true;
    case prMSValue1022: s.Value1022 = PropToInt(Value); return true;
    case prMSValue1051: s.Value1051 = PropToInt(Value); return true;
    case prMSValue1052: s.Value1052 = PropToInt(Value); return true;
    case prMSValue1054: s.Value1054 = PropToInt(Value); return true;
    case prMSValue1055: s.Value1055 = PropToInt(Value); return true;
    case prMSValue1056: s.Value1056 = PropToInt(Value); return true;
    case prMSValue1058: s.Value1058 = PropToInt(Value); return true;
    case prMSValue1059: s.Value1059 = PropToInt(Value); return true;
    case prMSOrdinal1088: s.Ordinal1088 = PropToOrdinal(Value); return true;
    case prMSOrdinal1057: s.Ordinal1057 = PropToOrdinal(Value); return true;
    case prMSOrdinal1060: s.Ordinal1060 = PropToOrdinal(Value); return true;
    case prMSOrdinal1062: s.Ordinal1062 = PropToOrdinal(Value); return true;
    case prMSOrdinal1065: s.Ordinal1065 = PropToOrdinal(Value); return true;
    case prMSOrdinal1082: s.Ordinal1082 = PropToOrdinal(Value); return true;
    default: return false;
  }
}

// An unlisted id returns false and leaves Value untouched for the base to fill. Before the first
// set the defaults of StoredOptions are answered: prMSValue1041 reads as 128 and prMSFlag1079 as
// true.
bool TMSSQLConnection::GetStoredProp(int32_t Prop, Variant& Value) {
  const StoredOptions& s = Stored;
  switch (Prop) {
    case prMSText1017: Value = Variant(s.Text1017); return true;
    case prMSText1019: Value = Variant(s.Text1019); return true;
    case prMSText1025: Value = Variant(s.Text1025); return true;
    case prMSText1031: Value = Variant(s.Text1031); return true;
    case prMSText1042: Value = Variant(s.Text1042); return true;
    case prMSText1083: Value = Variant(s.Text1083); return true;
    case prMSFlag1030: Value = Variant(s.Flag1030); return true;
    case prMSFlag1079: Value = Variant(s.Flag1079); return true;
    case prMSFlag1081: Value = Variant(s.Flag1081); return true;
    case prMSValue1041: Value = Variant(s.Value1041); return true;
    // Widened from its byte, so the reader gets a 64-bit integer variant, unlike the byte ordinals
    // that GetProp returns for its own options.
    case prMSOrdinal1088: Value = Variant(static_cast<int64_t>(s.Ordinal1088)); return true;
    default: return false;
  }
}

}  // namespace tavrin
