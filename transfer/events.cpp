#include "transfer/events.h"

#include "transfer/errors.h"
#include "transfer/texts.h"

namespace transfer {

// Qualified because the bare name would find this member, which takes no argument.
std::string SendOutcome::errorText() const { return transfer::errorText(error); }

Admission OneChoiceAtATime::admit(const OfferQuery& query) {
    if (query.choicePending) return Admission::decline(Refusal::Busy, texts::kChoicePending);
    if (query.current && query.current->mode == TransferMode::Fast)
        return Admission::decline(Refusal::Busy, texts::kReceivingAnother);
    if (query.current && query.offer.mode == TransferMode::Fast)
        return Admission::decline(Refusal::Busy, texts::kReceivingOther);
    return Admission::admit();
}

}  // namespace transfer
