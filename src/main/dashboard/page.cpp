#include "main/dashboard/page.h"

namespace vg {

std::string_view dashboard_html() {
    return R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>vardlen-gate</title></head><body><h1>vardlen-gate</h1><p>Sessions: see bridge.sessions.</p></body></html>
)html";
}

}  // namespace vg
