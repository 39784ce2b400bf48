#include "modules/agents/tools/todo/todo_store.hpp"

#include <nlohmann/json.hpp>

namespace korvane::agents::tools::todo {

nlohmann::ordered_json to_json(const TodoItem& item) {
  nlohmann::ordered_json out;
  out["id"] = item.id;
  out["content"] = item.content;
  out["active_form"] = item.active_form;
  out["status"] = item.status;
  return out;
}

}  // namespace korvane::agents::tools::todo
