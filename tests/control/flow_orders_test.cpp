// Orders: card selection by mask, card states, senders by send type, the work
// mode cycle, the mode order, modes handed to every card, the sample repeat
// switch, and the codes that do nothing.
#include <string>
#include <vector>

#include "flow_fixture.h"
#include "pci/PCI_DMA_Driver.h"
#include "support/es_table.h"
#include "tte/TTEGlobals.h"
#include "tte/TTESampleSender.h"
#include "tte/TTETTSender.h"

using namespace flowtest;

namespace {

// indexes lists the card indexes added in order, and selected[i] says whether the i-th card should
// take the order's state.
struct MaskCase {
    const char* name;
    quint16 mask;
    std::vector<int> indexes;
    std::vector<bool> selected;
};

TEST_F(FlowTest, StartPauseAndStopSelectCardsByMask) {
    // The mask goes in param2. Per these cases, only indexes 0 to 7 answer to a bit, and a zero
    // mask selects every card, index 32 included. For example, 0x0005 has bits 0 and 2, so it
    // selects indexes 0 and 2 but not 1.
    const std::vector<MaskCase> cases = {
        {"bits 0 and 2", 0x0005, {0, 1, 2}, {true, false, true}},
        {"zero selects every card", 0, {0, 1, 2, 16, 31, 32}, {true, true, true, true, true, true}},
        {"no bit of an existing card", 0x0008, {0, 1, 2}, {false, false, false}},
        {"indexes 16 to 31 have no bit", 0xFFFF, {16, 31}, {false, false}},
        {"index 32 does not answer to bit 0", 0x0001, {0, 32}, {true, false}},
        {"only indexes 0 to 7 have a bit", 0xFFFF, {7, 8, 15, -1}, {true, false, false, false}},
    };
    // The fixture's flow control starts with send type 0, so a stop leaves the selected cards in
    // STOP.
    const std::vector<std::pair<quint16, int> > orders = {
        {TTE_ORDER_START, TTE_CARD_STATE_SENDING},
        {TTE_ORDER_PAUSE, TTE_CARD_STATE_PAUSE},
        {TTE_ORDER_STOP, TTE_CARD_STATE_STOP},  // send type 0: no sender turns it into 3
    };
    for (const MaskCase& c : cases) {
        for (const auto& [code, cardState] : orders) {
            SCOPED_TRACE(std::string(c.name) + ", order " + std::to_string(code));
            // Every mask and order pair starts from new bare cards. A card outside the mask must
            // still show ON, the state the test expects a bare card to have before any order.
            clearCards();
            for (int index : c.indexes) addCard(index, QString(), Card::Bare);
            order(code, 0, c.mask);
            for (size_t i = 0; i < cards.size(); ++i)
                EXPECT_EQ(cards[i]->m_TTE_State.load(), c.selected[i] ? cardState : TTE_CARD_STATE_ON)
                    << "card index " << c.indexes[i];
        }
    }
}

struct SenderWords {
    int tt;
    int sample;
};

// Reads both senders through their atomic pointers. The card must have been set up (not Bare),
// since a bare card has no workers.
SenderWords words(TTEDriver& card) {
    return {card.m_TTETTSender.load()->sending_state.load(),
            card.m_TTESampleSender.load()->sending_state.load()};
}

TEST_F(FlowTest, SendTypeDecidesWhichSenderStartPauseAndStopReach) {
    struct Case {
        quint16 modeParam;  // order 12's work mode
        int sendType;
        int stoppedState;  // the card's state after a stop
    };
    // The mode order sets the send type: monitor gives 0, interactive 1 and HG 2. Only send type 0
    // leaves a stopped card in STOP; the others end in SEDULE_SET.
    const std::vector<Case> cases = {{TTE_CARD_MODE_MONITOR, 0, TTE_CARD_STATE_STOP},
                                     {TTE_CARD_MODE_INTERACTIVE, 1, TTE_CARD_STATE_SEDULE_SET},
                                     {TTE_CARD_MODE_HG, 2, TTE_CARD_STATE_SEDULE_SET}};
    for (const Case& c : cases) {
        SCOPED_TRACE("send type " + std::to_string(c.sendType));
        clearCards();
        // The previous iteration opened boards 0 and 1, so the model is reset before the same
        // boards are added again.
        k7sim_reset(K7SIM_DEFAULT_BOARDS);
        addCard(0);
        addCard(1);
        ASSERT_TRUE(waitCards());
        order(TTE_ORDER_MODE, c.modeParam);
        ASSERT_EQ(state().m_send_type, c.sendType);

        // Only the sender that matches the send type takes the word, and the other stays
        // NOT_READY. The same TT_SEND word is checked against the sample sender's value too.
        auto expectWords = [&](int word) {
            const SenderWords w = words(*cards[0]);
            EXPECT_EQ(w.tt, c.sendType == 1 ? word : TT_SEND_NOT_READY);
            EXPECT_EQ(w.sample, c.sendType == 2 ? word : SAMPLE_SEND_NOT_READY);
            // Card 1 is outside the mask throughout.
            EXPECT_EQ(cards[1]->m_TTE_State.load(), TTE_CARD_STATE_INIT);
            EXPECT_EQ(words(*cards[1]).tt, TT_SEND_NOT_READY);
            EXPECT_EQ(words(*cards[1]).sample, SAMPLE_SEND_NOT_READY);
        };
        // Mask 0x0001 selects card 0 alone, so card 1 keeps INIT and both of its senders stay
        // NOT_READY.
        order(TTE_ORDER_START, 0, 0x0001);
        EXPECT_EQ(cards[0]->m_TTE_State.load(), TTE_CARD_STATE_SENDING);
        expectWords(TT_SEND_SENDING);
        order(TTE_ORDER_PAUSE, 0, 0x0001);
        EXPECT_EQ(cards[0]->m_TTE_State.load(), TTE_CARD_STATE_PAUSE);
        expectWords(TT_SEND_PAUSE);
        order(TTE_ORDER_STOP, 0, 0x0001);
        EXPECT_EQ(cards[0]->m_TTE_State.load(), c.stoppedState);
        expectWords(TT_SEND_STOP);
    }
}

TEST_F(FlowTest, ChangeModeCyclesMonitorInteractiveHg) {
    addCard(0, QString(), Card::Bare);
    addCard(1, QString(), Card::Bare);
    const std::vector<std::pair<int, int> > cycle = {
        {TTE_CARD_MODE_INTERACTIVE, 1}, {TTE_CARD_MODE_HG, 2}, {TTE_CARD_MODE_MONITOR, 0}};
    for (const auto& [mode, sendType] : cycle) {
        order(TTE_ORDER_CHANGEMODE);
        EXPECT_EQ(cards[0]->m_TTE_WorkMode.load(), mode);
        EXPECT_EQ(cards[1]->m_TTE_WorkMode.load(), mode);
        EXPECT_EQ(state().m_send_type, sendType);
    }

    // Cards in different modes: each steps on, the last card in a known mode
    // decides the send type; an unknown mode stays and decides nothing.
    cards[0]->m_TTE_WorkMode.store(TTE_CARD_MODE_MONITOR);
    cards[1]->m_TTE_WorkMode.store(TTE_CARD_MODE_INTERACTIVE);
    // Mode 9 is outside the cycle, so card 2 keeps it and adds nothing to the send type. Card 1,
    // now HG, is the last known card, which gives send type 2.
    addCard(2, QString(), Card::Bare).m_TTE_WorkMode.store(9);
    order(TTE_ORDER_CHANGEMODE);
    EXPECT_EQ(cards[0]->m_TTE_WorkMode.load(), TTE_CARD_MODE_INTERACTIVE);
    EXPECT_EQ(cards[1]->m_TTE_WorkMode.load(), TTE_CARD_MODE_HG);
    EXPECT_EQ(cards[2]->m_TTE_WorkMode.load(), 9);
    EXPECT_EQ(state().m_send_type, 2);
}

TEST_F(FlowTest, ModeOrderSetsEveryCardAndTheSendType) {
    struct Case {
        quint16 param1;
        int mode;  // expected work mode of every card
        int sendType;
    };
    // Before each case: every card in the HG mode, send type 1.
    const std::vector<Case> cases = {{0, TTE_CARD_MODE_HG, 1},
                                     {4, TTE_CARD_MODE_HG, 1},
                                     {TTE_CARD_MODE_MONITOR, TTE_CARD_MODE_MONITOR, 0},
                                     {TTE_CARD_MODE_HG, TTE_CARD_MODE_HG, 2},
                                     {TTE_CARD_MODE_INTERACTIVE, TTE_CARD_MODE_INTERACTIVE, 1}};
    addCard(0, QString(), Card::Bare);
    addCard(3, QString(), Card::Bare);
    for (const Case& c : cases) {
        SCOPED_TRACE("param1 " + std::to_string(c.param1));
        for (auto& card : cards) card->m_TTE_WorkMode.store(TTE_CARD_MODE_HG);
        state().m_send_type = 1;
        // The mask is not read: every card takes the mode.
        state().controlDriver(StructTTEOrderData{TTE_ORDER_MODE, c.param1, 0x0001, 0x0001});
        for (auto& card : cards) EXPECT_EQ(card->m_TTE_WorkMode.load(), c.mode);
        EXPECT_EQ(state().m_send_type, c.sendType);
    }

    clearCards();
    // The last case left send type 1, and with no cards neither order can change it.
    order(TTE_ORDER_MODE, TTE_CARD_MODE_HG);
    EXPECT_EQ(state().m_send_type, 1) << "an empty card list leaves the send type";
    order(TTE_ORDER_CHANGEMODE);
    EXPECT_EQ(state().m_send_type, 1);
}

TEST_F(FlowTest, RedundancyAndDmaModesReachEveryCardWhateverTheMask) {
    addCard(0);
    addCard(1);
    addCard(5, QString(), Card::Bare);
    ASSERT_TRUE(waitCards());
    // Asking for a count with a null buffer of size 0 gives the number of configuration writes so
    // far, a baseline for the growth checks.
    const uint32_t writes0 = k7sim_config_writes(0, nullptr, 0);
    const uint32_t writes1 = k7sim_config_writes(1, nullptr, 0);

    // Mask 0x0001 would select only card 0, yet all three cards take the mode, the bare index-5
    // card included.
    state().controlDriver(StructTTEOrderData{TTE_ORDER_REDUMMODE, 1, 0x0001, 0});
    for (auto& card : cards) EXPECT_EQ(card->m_TTE_RedumMode.load(), 1);
    // The open cards had the redundancy bit written.
    EXPECT_GT(k7sim_config_writes(0, nullptr, 0), writes0);
    EXPECT_GT(k7sim_config_writes(1, nullptr, 0), writes1);

    // DMA mode 0 sets single read mode on each open card's access object, and mode 3 sets multi
    // read mode.
    state().controlDriver(StructTTEOrderData{TTE_ORDER_DMAMODE, 0, 0x0002, 0});
    for (auto& card : cards) EXPECT_EQ(card->m_TTE_DmaMode.load(), 0);
    EXPECT_EQ(cards[0]->m_PCIDriver.load()->readMode.load(), static_cast<int>(es::READ_MODE_SINGLE));
    EXPECT_EQ(cards[1]->m_PCIDriver.load()->readMode.load(), static_cast<int>(es::READ_MODE_SINGLE));
    order(TTE_ORDER_DMAMODE, 3);
    for (auto& card : cards) EXPECT_EQ(card->m_TTE_DmaMode.load(), 3);
    EXPECT_EQ(cards[0]->m_PCIDriver.load()->readMode.load(), static_cast<int>(es::READ_MODE_MULTI));
}

TEST_F(FlowTest, LoadHgOrderSetsTheRepeatSwitchOnlyForZeroAndOne) {
    testsupport::EsTableDir dir;  // no HG workbook: every load reads nothing
    ASSERT_TRUE(dir.isValid());
    addCard(0, QString(), Card::Bare);

    // Even with no workbook to read, the order sets the repeat switch to 1 and moves the card to
    // SAMPLE_SET.
    order(TTE_ORDER_LOAD_HG, 1);
    EXPECT_EQ(HG_SEND_TIMES.load(), 1u);
    EXPECT_EQ(cards[0]->m_TTE_State.load(), TTE_CARD_STATE_SAMPLE_SET);

    // The state is put back to ON so the next load has to set SAMPLE_SET again.
    cards[0]->m_TTE_State.store(TTE_CARD_STATE_ON);
    order(TTE_ORDER_LOAD_HG, 7);
    EXPECT_EQ(HG_SEND_TIMES.load(), 1u);
    EXPECT_EQ(cards[0]->m_TTE_State.load(), TTE_CARD_STATE_SAMPLE_SET) << "7 still loads";
    // Each of the two loads tried to read the missing workbook, giving two error lines.
    EXPECT_EQ(log.count("] ERR: [debug] failed to load hg.xlsx file."), 2);

    order(TTE_ORDER_LOAD_HG, 0);
    // param1 0 turns the switch off, while 7 (above) left it as it was.
    EXPECT_EQ(HG_SEND_TIMES.load(), 0u);

    clearCards();
    order(TTE_ORDER_LOAD_HG, 1);
    // The switch is set by the order itself, whether or not there are cards.
    EXPECT_EQ(HG_SEND_TIMES.load(), 1u) << "also with no card";
}

TEST_F(FlowTest, ResetSetsEveryCardToInitAndNothingElse) {
    addCard(0, QString(), Card::Bare).m_TTE_State.store(TTE_CARD_STATE_SENDING);
    addCard(4, QString(), Card::Bare).m_TTE_State.store(TTE_CARD_STATE_TT_SET);
    state().m_send_type = 2;
    // param1, the mask and the last field are all ignored: every card returns to INIT and monitor
    // mode.
    state().controlDriver(StructTTEOrderData{TTE_ORDER_RESET, 3, 0x0001, 0});
    for (auto& card : cards) {
        EXPECT_EQ(card->m_TTE_State.load(), TTE_CARD_STATE_INIT);
        EXPECT_EQ(card->m_TTE_WorkMode.load(), TTE_CARD_MODE_MONITOR);
    }
    // Reset leaves the send type unchanged even though the cards are now in monitor mode.
    EXPECT_EQ(state().m_send_type, 2);
}

TEST_F(FlowTest, OtherCodesChangeNothingAndLogNothing) {
    for (int index : {0, 1}) {
        TTEDriver& card = addCard(index, QString(), Card::Bare);
        card.m_TTE_State.store(TTE_CARD_STATE_TT_SET);
        card.m_TTE_WorkMode.store(TTE_CARD_MODE_INTERACTIVE);
    }
    state().m_send_type = 1;
    // None of these codes is acted on, so the states, modes and send type must keep the values
    // stored above.
    for (quint16 code : {0, 9, 10, 11, 15, 16, 17, 0xFFFF}) {
        SCOPED_TRACE("code " + std::to_string(code));
        state().controlDriver(StructTTEOrderData{code, 2, 0, 1});
        for (auto& card : cards) {
            EXPECT_EQ(card->m_TTE_State.load(), TTE_CARD_STATE_TT_SET);
            EXPECT_EQ(card->m_TTE_WorkMode.load(), TTE_CARD_MODE_INTERACTIVE);
            // A bare card's DMA mode must stay 2 and its redundancy mode 0, the values it had
            // before any order, even though param1 is 2 and the last field is 1.
            EXPECT_EQ(card->m_TTE_DmaMode.load(), 2);
            EXPECT_EQ(card->m_TTE_RedumMode.load(), 0);
        }
        EXPECT_EQ(state().m_send_type, 1);
    }
    // The log must stay empty, not even an error line for an unknown code.
    EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
