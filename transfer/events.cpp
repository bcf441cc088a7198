#include "transfer/events.h"

#include "transfer/texts.h"

namespace transfer {

std::string SendOutcome::errorText() const {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

Admission OneChoiceAtATime::admit(const OfferQuery& query) {
    if (query.choicePending) return Admission::decline("busy", texts::kChoicePending);
    return Admission::admit();
}

}  // namespace transfer
