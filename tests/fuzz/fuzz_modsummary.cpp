// Reads arbitrary bytes as a module for the channel picker: the answer must always be one
// JSON object that the panel's reader takes, with "ok" first.

#include "edit/Json.h"
#include "formats/ImportSummary.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json = vx27::inspectModule(data, size);
    vx27::JsonValue v;
    if (!vx27::parseJson(json, v) || v.kind != vx27::JsonValue::kObject || v.members.empty()
        || v.members[0].key != "ok")
        std::abort();
    return 0;
}
