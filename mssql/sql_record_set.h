// TSqlRecordSet, the SQL Server layer of the provider record set: the
// record-set properties it forwards to its command, the fetch wrappers
// (cancel without an exception, fetch to the end, optional background fetch
// on a TSqlThreadWrapper), the refusal of local sorting on server cursors,
// the positioning and row changes that serve server cursors,
// and the facts the SQL Server SQL generator reads of its record set (server
// version, row-version field, base table names).
// Invariants: the typed command is the base's command (or null); a
// background fetch thread, when one exists, is stopped and joined before the
// record set or its command goes; field names compare case-insensitively.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "access/cr_record_set.h"
#include "access/mssql_provider_facts.h"
#include "mssql/sql_command.h"
#include "mssql/sql_thread_wrapper.h"

namespace tavrin {

// Record-set properties of the SQL Server layer.
inline constexpr int32_t prStoredProc = 31;     // forwarded to the command
inline constexpr int32_t prDescribeAgain = 43;  // a flag of the command
inline constexpr int32_t prCursorUpdate = 45;   // the record set's own

// "Local sorting is not compatible with server cursor types"
inline constexpr const char* SLocalSortingServerCursor = "Local sorting is not compatible with server cursor types";
// "SQL statement doesn't return rows"
inline constexpr const char* SNotRows = "SQL statement doesn't return rows";

class TSqlRecordSet : public TCRRecordSet, public TMSSQLProviderFacts {
 public:
  TAVRIN_CLASS(TSqlRecordSet, TCRRecordSet)

  TSqlRecordSet();
  ~TSqlRecordSet() override;

  // The base's command, typed (null without one).
  TSqlCommand* GetSqlCommand() const noexcept { return dynamic_cast<TSqlCommand*>(GetCommand()); }

  void ExplicitInitFields() override;
  void SetIndexFieldNames(const std::string& Value) override;
  bool GetEOF() const override;

  void FetchToEnd() override;
  // Everything not yet read into the cache (the base's fetch-all, or the
  // background fetch with prNonBlocking).
  void FetchAllRecords();
  // Stops a running fetch before its next block and frees the background
  // fetch thread.
  void BreakFetch();

  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  bool IsCaseSensitiveNames() const override { return false; }
  // SQL Server carries text as UTF-16: unicode whenever the record set has
  // a connection.
  bool IsUnicode() const override;

  // ---- TMSSQLProviderFacts ----
  // The connected server's major version; without a SQL Server connection
  // a current full server.
  int32_t GetServerMajorVersion() const override;
  // RowVersionField when set, else the first row-version column of the
  // updating table that the server does not hide.
  TCRFieldDesc* GetTimestampField() const override;
  // The highest row version read from the row-version field's table.
  int64_t GetMaxTimestamp() const override;
  void GetFieldBaseNames(const TCRFieldDesc& Field, std::string& Catalog, std::string& Schema,
                         std::string& Table) const override;
  std::string ParseTableName(const std::string& Catalog, const std::string& Schema, const std::string& Table,
                             const std::string& DefaultCatalog) const override;

  // A server cursor (static, keyset, dynamic, ...); the default result set
  // is not one.
  virtual bool IsServerCursor() const { return false; }
  virtual bool IsStaticOrKeysetCursor() const { return false; }
  virtual bool IsDynamicCursor() const { return false; }

  // ---- positioning and changes of server cursors; the cache's own
  // behaviour otherwise.
  void SetToBegin() override;
  void SetToEnd() override;
  void SetToBookmark(const TRecBookmark* Bookmark) override;
  int CompareBookmarks(const TRecBookmark* Bookmark1, const TRecBookmark* Bookmark2) override;
  // A forward fetch of the row at Position (server cursors only).
  bool FetchAtPosition();
  void FetchEdge(int64_t Edge);
  void InsertRecord(void* RecBuf) override;
  void UpdateRecord(void* RecBuf) override;
  void DeleteRecord() override;
  // Cached updates: local sorting on a server cursor is then allowed.
  bool CachedUpdates = false;
  bool CursorUpdate = true;

 protected:
  // The command class of the record set; the leaf answers its own.
  virtual const TCRCommandClass& GetRecordSetCommandClass() const = 0;
  // Creates the command of GetRecordSetCommandClass, marks it as a
  // record-set command and binds it. Called from the leaf's constructor.
  void CreateCommand() override;
  // The command's result-set marker back to "nothing known".
  virtual void ResetResultSetMarker() {}

  bool IsFieldsEmpty() const override;
  bool FetchBlock(bool FetchBack) override;
  bool ReuseBlock() override { return IsServerCursor(); }
  void DoBeforeFetch(bool& Cancel) override;
  void DoAfterFetch() override;

  // State of the background fetch, read by GetEOF.
  std::unique_ptr<TSqlThreadWrapper> FetchThread;
  std::atomic<bool> WaitingFirstBlock{false};
  TCRFieldDesc* RowVersionField = nullptr;  // not owned; Part of the fields
  bool TableAdded = false;
  bool LastFetchBack = false;
  bool PositionedFetch = false;
  int32_t PositionKind = 8;
  int64_t Position = 0;
  // The record being inserted or updated, while InternalAppend or
  // InternalUpdate runs.
  void* EditRecBuf = nullptr;

 protected:
  // Stops and joins the background fetch, if any.
  void StopFetchThread() noexcept;

 private:
  void FetchLoop();
  void FetchError(TObject* Sender, Exception* E, bool& Fail);
  void FetchEnded(TObject* Sender);
};

}  // namespace tavrin
