// Fuzz target: an HTTP server's reply as the HTTP client reads it over its
// connection: the status line, headers (the size and line limits, cookies,
// Location, authentication, Retry-After, Last-Modified), then the body by
// Content-Length, chunked (chunk sizes, extensions, trailer) or up to the
// close, and the skip of what is left of it.
//
// Input: byte 0 bit 0 makes the request HEAD (no body is read); bits 1-7
// seed the read sizes; the rest is the reply.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rtl_exception.h"
#include "fuzz_memory_vio.h"
#include "vio/http_response.h"
#include "vio/secure_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "http_reply";
  TInput in(Data, Size);
  const uint8_t mode = in.Byte();
  auto vio = std::make_unique<TMemoryVio>(mode >> 1);
  vio->Load(in.TakeRest());
  TKqSecureConnectionParameters params;
  TKqHttpWebResponse response;
  response.Method = (mode & 1) != 0 ? rmHEAD : rmGET;
  try {
    // The response takes over this one reference.
    auto* connection = new TKqSecureConnection();
    try {
      connection->InitWithTransport(params, std::move(vio));
    } catch (...) {
      connection->Release();
      throw;
    }
    TKqHttpWebResponseHelper::SetSecureConnection(response, connection);
    response.RetrieveHeaders();
    (void)response.GetLastModified();
    (void)response.GetResponseHeader("Content-Type");
    TBytes body;
    response.ReadAsBytes(body);
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
  }
  return 0;
}
