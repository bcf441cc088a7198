/*
 * Gives a send's failure as text and declines offers while a save dialog is open.
 */
#include "transfer/events.h"

#include "transfer/errors.h"
#include "transfer/texts.h"

namespace transfer {

// Qualified because the bare name would find this member, which takes no argument.
std::string SendOutcome::errorText() const { return transfer::errorText(error); }

Admission OneChoiceAtATime::admit(const OfferQuery& query) {
    if (query.choicePending) return Admission::decline("busy", texts::kChoicePending);
    return Admission::admit();
}

}  // namespace transfer
