/*
 * Wraps a route handler so that a db::Error it throws becomes a logged, ordinary answer, while
 * other exceptions pass on to the caller.
 */
#include "records/saving.hpp"

#include "core/log.hpp"
#include "records/db.hpp"

namespace tw::records {

http::Handler saving(http::Handler handler, std::string outcome_key) {
    // Both captures are by value, since the returned handler outlives this call.
    return [handler = std::move(handler), key = std::move(outcome_key)](const http::Req& req) {
        try {
            return handler(req);
        } catch (const db::Error& e) {
            auto logger = log::get("records");
            if (e.busy())
                logger->warn("{} {}: {}", req.method, req.path, e.what());
            else
                logger->error("{} {} not saved: {}", req.method, req.path, e.what());
            return http::ok(http::Json{{key, false}, {"reason", db::save_reason(e)}});
        }
    };
}

}  // namespace tw::records
