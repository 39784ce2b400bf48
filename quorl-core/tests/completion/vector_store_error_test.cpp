/*
 * Pins the exact wording of the retrieval errors in their two forms, the readable to_string() and
 * the structural debug(). Filter and embedding errors are checked alone and then wrapped in a
 * store error, where the outer prefix is followed by the inner error's own text. A last step
 * converts a store error to the completion error that a model caller receives.
 */
#include "completion/vector_store_error.hpp"

#include <gtest/gtest.h>

namespace quorl::completion {
namespace {

using http_client::Error;

TEST(RetrievalErrorTexts, EveryVariantShowsItsTextAndDebugForm) {
  using FE = FilterError;
  using EE = EmbeddingError;
  using VE = VectorStoreError;
  // Used on its own and inside a store error, so the cases show that wrapping leaves the inner
  // text as it was.
  const EE provider_embedding(EE::ProviderError{"quota"});
  struct Case {
    // Owns its text, so it does not depend on the temporary error object that produced it.
    std::string shown;
    const char* expected;
  };
  // Readable texts chain prefixes, as in "Embedding error: " plus "ProviderError: quota", while
  // debug forms nest names and quote strings. An empty message keeps its prefix, including the
  // trailing space. DatastoreError carries two strings: to_string() shows the first, and debug()
  // inserts the second as it stands, without quoting it again. A variant without data, such as
  // StreamEnded, prints its bare name in debug form.
  for (const Case& c : {
           Case{FE(FE::Expected{"number", "string"}).to_string(), "Expected: number, got: string"},
           Case{FE(FE::TypeError{"$near"}).to_string(),
                "Cannot compile '$near' to the backend's filter type"},
           Case{FE(FE::MissingField{"year"}).to_string(), "Missing field 'year'"},
           Case{FE(FE::Must{"limit", "be positive"}).to_string(), "'limit' must be positive"},
           Case{FE(FE::Serialization{"bad key"}).to_string(),
                "Filter serialization failed: bad key"},
           Case{FE(FE::Must{"a", "b"}).debug(), "Must(\"a\", \"b\")"},
           Case{EE(EE::HttpError{Error(Error::Instance{"reset"})}).to_string(),
                "HttpError: Http client error: reset"},
           Case{EE(EE::JsonError{"eof"}).to_string(), "JsonError: eof"},
           Case{EE(EE::UrlError{"no host"}).to_string(), "UrlError: no host"},
           Case{EE(EE::DocumentError{"too long"}).to_string(), "DocumentError: too long"},
           Case{EE(EE::ResponseError{""}).to_string(), "ResponseError: "},
           Case{provider_embedding.to_string(), "ProviderError: quota"},
           Case{EE(EE::DocumentError{"x"}).debug(), "DocumentError(\"x\")"},
           Case{VE(VE::EmbeddingError{provider_embedding}).to_string(),
                "Embedding error: ProviderError: quota"},
           Case{VE(VE::JsonError{"eof"}).to_string(), "Json error: eof"},
           Case{VE(VE::DatastoreError{"disk full", "Io(\"disk full\")"}).to_string(),
                "Datastore error: disk full"},
           Case{VE(VE::FilterError{FE(FE::MissingField{"year"})}).to_string(),
                "Filter error: Missing field 'year'"},
           Case{VE(VE::MissingIdError{"doc-7"}).to_string(), "Missing Id: doc-7"},
           Case{VE(VE::ReqwestError{Error(Error::StreamEnded{})}).to_string(),
                "HTTP request error: Stream ended"},
           Case{VE(VE::ExternalAPIError{503, "busy"}).to_string(),
                "External call to API returned an error. Error code: 503 Message: busy"},
           Case{VE(VE::BuilderError{"no query"}).to_string(),
                "Error while building VectorSearchRequest: no query"},
           Case{VE(VE::EmbeddingError{provider_embedding}).debug(),
                "EmbeddingError(ProviderError(\"quota\"))"},
           Case{VE(VE::DatastoreError{"disk full", "Io(\"disk full\")"}).debug(),
                "DatastoreError(Io(\"disk full\"))"},
           Case{VE(VE::ExternalAPIError{503, "busy"}).debug(), "ExternalAPIError(503, \"busy\")"},
           Case{VE(VE::ReqwestError{Error(Error::StreamEnded{})}).debug(),
                "ReqwestError(StreamEnded)"},
       }) {
    // The left side is a std::string, so this compares characters, not pointers.
    EXPECT_EQ(c.shown, c.expected);
  }
}

TEST(RetrievalErrorTexts, AStoreFailureReachesAModelCallerBoxedAsARequestError) {
  const VectorStoreError error(VectorStoreError::MissingIdError{"doc-7"});
  // The conversion keeps both forms of the store error: the readable text follows "RequestError:
  // ", and the debug form still names MissingIdError, so the cause can be told apart after boxing.
  const CompletionError boxed = error.to_completion_error();
  EXPECT_EQ(boxed.to_string(), "RequestError: Missing Id: doc-7");
  EXPECT_EQ(boxed.debug(), "RequestError(MissingIdError(\"doc-7\"))");
}

}  // namespace
}  // namespace quorl::completion
