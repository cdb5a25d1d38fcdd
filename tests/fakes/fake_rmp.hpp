#pragma once
// An in-process RateMyProfessors on 127.0.0.1: the GraphQL endpoint its web pages use (POST
// /graphql), answering the school search and the teacher search in the service's own shapes
// (data.newSearch.<schools|teachers>.edges[].node, cursors, GraphQL error bodies), behind the web
// client's Basic credential. The schools, teachers, ratings and comments are invented: three
// schools called Ridgefield (two of them of one name), a university known only by its full name,
// and a roster with namesakes, a hyphenated surname and a teacher nobody has rated.
//
//   FakeRmp rmp;
//   rmp.set_trouble(FakeRmp::Search::Teachers, FakeRmp::Trouble::GraphqlErrors);
//   rmp.set_delay(FakeRmp::Search::Schools, std::chrono::milliseconds(300));
//   ... point TW_RMP_URL at rmp.base_url() ...
//   EXPECT_EQ(rmp.searches(FakeRmp::Search::Schools).at(0).json["variables"]["text"], "ridgefield");
//
// It is a FakeService: the request log, the per-path switches (stall("/graphql") holds every
// search) and the in-flight count come from there.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_service.hpp"

namespace tw::test {

struct FakeTeacher {
    long long legacy_id = 0;
    std::string first_name;
    std::string last_name;
    std::string department;
    double avg_rating = 0;
    double avg_difficulty = 0;
    double would_take_again = -1;  // the service's -1: nobody said
    int num_ratings = 0;
    std::vector<std::pair<std::string, int>> tags{};
    std::vector<std::string> comments{};  // newest rating first; "" is a rating without a comment
    // Merged into the node as it is answered (a null member removes that field).
    nlohmann::json patch = nlohmann::json::object();
};

struct FakeSchool {
    std::string id;  // the service's opaque node id
    std::string name;
    std::string city;
    std::string state;
    std::vector<FakeTeacher> teachers{};
};

class FakeRmp : public FakeService {
public:
    enum class Search { Schools, Teachers };
    enum class Trouble {
        None,
        Forbidden,      // HTTP 403 with the service's JSON refusal
        ServerError,    // HTTP 502 with a proxy's HTML page
        GraphqlErrors,  // HTTP 200, `errors` and `data` null
        NotJson,        // HTTP 200 with an HTML page
    };

    // The credential the service's own pages send; anything else is refused with 401.
    static constexpr const char* CREDENTIAL = "Yk1xUjR3ZTlw";
    static constexpr const char* PATH = "/graphql";

    // Node ids of the invented schools.
    static constexpr const char* RIDGEFIELD_CC = "U2Nob29sLTQ0MTI=";
    static constexpr const char* RIDGEFIELD_WA = "U2Nob29sLTUxMjA=";
    static constexpr const char* RIDGEFIELD_CT = "U2Nob29sLTUxMjE=";
    static constexpr const char* HARBOR_VALLEY = "U2Nob29sLTc3MzA=";

    FakeRmp();
    ~FakeRmp() override;

    void add_school(FakeSchool school);
    // Adds a teacher to a school already known by its id.
    void add_teacher(const std::string& school_id, FakeTeacher teacher);
    void set_trouble(Search search, Trouble trouble);
    // Each answer of that search waits this long first.
    void set_delay(Search search, std::chrono::milliseconds wait);
    void clear_switches() override;

    // The searches of one kind received, in order.
    [[nodiscard]] std::vector<FakeRequest> searches(Search search) const;

private:
    [[nodiscard]] std::optional<FakeReply> answer(const FakeRequest& request);

    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<FakeSchool> schools_;
    std::map<Search, Trouble> troubles_;
    std::map<Search, std::chrono::milliseconds> delays_;
};

}  // namespace tw::test
