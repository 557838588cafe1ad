// Object identifiers: registry names, the change events, read-only
// refusals, copying, and the object identifier list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_attributes.h"
#include "pki/x509/kq_oid.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;

class OIdTest : public asn1test::PkiTest {};

// Records each event as "<event> <value>/<name>" as the identifier stands
// when the event fires.
struct EventLog {
  // Changing runs before the new value is stored and Changed after it, so a pair of entries shows
  // the old and the new state.
  void Changing(TObject* Sender) { Add("changing", Sender); }
  void Changed(TObject* Sender) { Add("changed", Sender); }
  void Add(const char* what, TObject* Sender) {
    // The cast is unchecked, so a log belongs on a TKqOId alone, which passes itself as Sender.
    auto* oid = static_cast<TKqOId*>(Sender);
    entries.push_back(std::string(what) + " " + oid->GetValue() + "/" + oid->GetName());
  }
  // Both handlers hold this log's address, so the log must stay in place while the identifier can
  // still change.
  void Install(TKqOId& oid) {
    oid.OnChanging = TNotifyEvent::Bind<&EventLog::Changing>(this);
    oid.OnChanged = TNotifyEvent::Bind<&EventLog::Changed>(this);
  }
  std::vector<std::string> entries;
};

TEST_F(OIdTest, NameComesFromTheRegistryAndFallsBackToTheValue) {
  TKqOId cn("2.5.4.3");
  EXPECT_EQ(cn.GetValue(), "2.5.4.3");
  EXPECT_EQ(cn.GetName(), "CN");
  // GetNameText is the bare stored name and may be empty, while GetName substitutes the value for
  // an empty name.
  EXPECT_EQ(cn.GetNameText(), "CN");
  TKqOId unknown("1.2.3.4");
  EXPECT_EQ(unknown.GetNameText(), "");
  EXPECT_EQ(unknown.GetName(), "1.2.3.4");
  cn.SetValue("1.2.3.4");  // a known name does not stay with a new value
  EXPECT_EQ(cn.GetNameText(), "");
  cn.SetValue("");
  EXPECT_EQ(cn.GetName(), "");
}

TEST_F(OIdTest, EventsFireAroundRealChangesOnly) {
  TKqOId oid;
  EventLog log;
  log.Install(oid);
  oid.SetValue("2.5.4.3");
  oid.SetValue("2.5.4.3");  // the same value again: no events
  oid.SetValue("2.5.4.10");
  // The new identifier is empty, hence nothing on either side of the first slash. Three SetValue
  // calls give two pairs because the second call changes nothing.
  EXPECT_EQ(log.entries, (std::vector<std::string>{"changing /", "changed 2.5.4.3/CN", "changing 2.5.4.3/CN",
                                                   "changed 2.5.4.10/O"}));
  log.entries.clear();
  TKqOId other("2.5.4.3");
  oid.Assign(&other);
  oid.Assign(&oid);  // itself: nothing
  EXPECT_EQ(log.entries, (std::vector<std::string>{"changing 2.5.4.10/O", "changed 2.5.4.3/CN"}));
}

TEST_F(OIdTest, SetNameFindsTheValueOrChangesOnlyTheName) {
  TKqOId oid;
  EventLog log;
  log.Install(oid);
  oid.SetName("cn");  // the registry ignores case
  EXPECT_EQ(oid.GetValue(), "2.5.4.3");
  // The name keeps the caller's spelling and does not become the registry's "CN".
  EXPECT_EQ(oid.GetName(), "cn");
  oid.SetName("cn");  // unchanged: no events
  // With no registry entry to supply a value, the old value stays and the name alone changes,
  // which still fires both events.
  oid.SetName("NoSuchRegistryName");
  EXPECT_EQ(oid.GetValue(), "2.5.4.3");
  EXPECT_EQ(oid.GetName(), "NoSuchRegistryName");
  EXPECT_EQ(log.entries, (std::vector<std::string>{"changing /", "changed 2.5.4.3/cn", "changing 2.5.4.3/cn",
                                                   "changed 2.5.4.3/NoSuchRegistryName"}));
}

TEST_F(OIdTest, ReadOnlyRefusesEveryChangeAndKeepsTheValue) {
  TKqOId oid("2.5.4.3");
  EventLog log;
  log.Install(oid);
  oid.SetReadOnly(true);
  TKqOId other("2.5.4.10");
  ExpectKqError(seChangingReadOnlyObject, [&] { oid.SetValue("2.5.4.6"); }, "SetValue");
  // The read-only check comes before the comparison with the current value, so even a call that
  // would change nothing raises.
  ExpectKqError(seChangingReadOnlyObject, [&] { oid.SetValue("2.5.4.3"); }, "SetValue of the same value");
  ExpectKqError(seChangingReadOnlyObject, [&] { oid.SetName("O"); }, "SetName");
  ExpectKqError(seChangingReadOnlyObject, [&] { oid.Assign(&other); }, "Assign");
  ExpectKqError(seChangingReadOnlyObject, [&] { oid.CheckReadOnly(); }, "CheckReadOnly");
  EXPECT_EQ(oid.GetValue(), "2.5.4.3");
  EXPECT_EQ(oid.GetName(), "CN");
  // The refusal also comes before OnChanging, so a listener never hears of a change that does not
  // happen.
  EXPECT_TRUE(log.entries.empty());
  oid.SetReadOnly(false);
  oid.SetValue("2.5.4.6");
  EXPECT_EQ(oid.GetName(), "C");
}

TEST_F(OIdTest, CloneCopiesValueAndNameButNotEventsOrFlag) {
  TKqOId oid("2.5.4.3");
  oid.SetName("commonName");  // a name the registry does not give this OID
  EventLog log;
  log.Install(oid);
  // The flag goes on last, since SetName above would raise on a read-only identifier.
  oid.SetReadOnly(true);
  std::unique_ptr<TKqPersistent> copy = oid.Clone();
  // The class is checked first because the static_cast below relies on it.
  ASSERT_STREQ(copy->ClassName(), "TKqOId");
  auto* c = static_cast<TKqOId*>(copy.get());
  EXPECT_EQ(c->GetValue(), "2.5.4.3");
  EXPECT_EQ(c->GetName(), "commonName");
  EXPECT_FALSE(c->GetReadOnly());
  // This one call shows that the copy is writable and that its change does not reach the
  // original's log.
  c->SetValue("2.5.4.10");
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(oid.GetValue(), "2.5.4.3");
}

TEST_F(OIdTest, ListHoldsIdentifiersOnly) {
  TKqOIds list;
  list.Add(std::make_unique<TKqOId>("2.5.4.3"));
  list.Add(std::make_unique<TKqOId>("2.5.4.10"));
  // SetOId replaces the item in an existing slot, so the count stays at two.
  list.SetOId(0, std::make_unique<TKqOId>("2.5.4.6"));
  EXPECT_EQ(list.GetOId(0)->GetName(), "C");
  EXPECT_EQ(list.GetOId(1)->GetName(), "O");
  ExpectKqError(seInvalidInputArgs, [&] { list.SetOId(1, nullptr); }, "null item");
  ExpectKqError(seInvalidObjectClass, [&] { list.Add(std::make_unique<TKqASN1Attribute>()); }, "another class");
  EXPECT_EQ(list.GetCount(), 2);
  TKqOIds copy;
  copy.Assign(&list);
  ASSERT_EQ(copy.GetCount(), 2);
  // Different pointers show that the copy owns its own items.
  EXPECT_NE(copy.GetOId(0), list.GetOId(0));
  EXPECT_EQ(copy.GetOId(1)->GetValue(), "2.5.4.10");
}

}  // namespace
}  // namespace tavrin
