#pragma once
// The one answer every writing route gives when the database fails it: 200 with the route's
// outcome key false and the reason in words, never a bare 500.
//
//   router.post("/api/marks", records::saving(post_mark));
//   router.del("/api/materials/{material_id:int}", records::saving(delete_material, "deleted"));
//
// A write that fails answers {"saved": false, "reason": db::save_reason(e)}: "Couldn’t save just
// now — the app is busy. Try again in a moment." for a database that stayed busy past the write's
// patience, "Couldn’t save — the disk is full." and the like for the rest. A busy database is
// logged as a warning, anything else as an error with SQLite's own words.

#include <string>

#include "http/router.hpp"

namespace tw::records {

[[nodiscard]] http::Handler saving(http::Handler handler, std::string outcome_key = "saved");

}  // namespace tw::records
