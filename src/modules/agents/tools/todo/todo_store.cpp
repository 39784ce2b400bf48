#include "modules/agents/tools/todo/todo_store.hpp"

#include <nlohmann/json.hpp>

#include "json/write.hpp"

namespace korvane::agents::tools::todo {

nlohmann::ordered_json to_json(const TodoItem& item) { return quorl::json::to_value(item); }

}  // namespace korvane::agents::tools::todo
