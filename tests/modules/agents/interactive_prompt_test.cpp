/*
 * Pins the exact JSON of an InteractivePromptEvent, including key order, the lower-case names of
 * enum values and the treatment of unset optionals.
 */
#include "modules/agents/interactive_prompt.hpp"

#include <gtest/gtest.h>

namespace korvane::agents::interactive_prompt {
namespace {

TEST(InteractivePromptEvent, KeysInOrderAndAbsentOptionalsLeftOut) {
  InteractivePromptEvent event;
  event.session_id = "s";
  event.request_id = "r-1";
  event.allow_refusal = true;
  // q2 has no options value and loses the key, while q3 has an empty list and keeps it as [].
  // Readers can tell the two apart.
  event.items = {
      {"q1", "Which?", InteractivePromptKind::Choice,
       std::vector<InteractivePromptOption>{{"Yes", "y"}, {"No", "n"}}},
      {"q2", "Sure?", InteractivePromptKind::Confirm, std::nullopt},
      {"q3", "Name?", InteractivePromptKind::Text, std::vector<InteractivePromptOption>{}}};
  EXPECT_EQ(event.to_json().dump(),
            R"({"session_id":"s","source":"native","request_id":"r-1","items":[)"
            R"({"id":"q1","text":"Which?","kind":"choice","options":[{"label":"Yes","value":"y"},)"
            R"({"label":"No","value":"n"}]},{"id":"q2","text":"Sure?","kind":"confirm"},)"
            R"({"id":"q3","text":"Name?","kind":"text","options":[]}],"allow_refusal":true})");
  // The same event is changed and written again: message now appears between request_id and items,
  // and an empty items list is still written.
  event.source = InteractivePromptSource::Acp;
  event.message = "Please answer";
  event.items.clear();
  event.allow_refusal = false;
  EXPECT_EQ(event.to_json().dump(),
            R"({"session_id":"s","source":"acp","request_id":"r-1","message":"Please answer",)"
            R"("items":[],"allow_refusal":false})");
}

}  // namespace
}  // namespace korvane::agents::interactive_prompt
