/*
 * Maps 32-bit motion command identifiers to names and sorts them into classes. The names sit in
 * one constant table ordered by identifier, which motion_command_name() searches by halving.
 * motion_command_class() decides mostly by the identifier's top byte and turns to the name where
 * one group holds several classes, so an identifier without a row can still get a class. The
 * checks at the end hold the table to its order, on which the search depends, and try known
 * lookups and classes. Nothing here changes after start-up, so the functions need no order of
 * calls.
 */
#include <common/motion_command_names.hpp>

#include <cstdio>

namespace common::motion_command_names {

// Rows by top byte (the command's group); command numbers 0x115 to 0x117 are unused.
constinit const std::array<MotionCommandRow, kMotionCommandCount> MOTION_COMMAND_NAMES{{
    // 0x00: 1 row
    {0x00000000, "Invalid"},
    // 0x08: 5 rows
    {0x080000A2, "Cancel"},
    {0x080000A9, "CreateShortcutToSelected"},
    {0x080000B5, "EnterChat"},
    {0x080000B6, "ToggleChat"},
    {0x080000B7, "SavePosition"},
    // 0x09: 83 rows
    {0x090000A3, "UseSelected"},
    {0x090000A4, "AutosortSelected"},
    {0x090000A5, "DropSelected"},
    {0x090000A6, "GiveSelected"},
    {0x090000A7, "SplitSelected"},
    {0x090000A8, "ExamineSelected"},
    {0x090000AA, "PreviousCompassItem"},
    {0x090000AB, "NextCompassItem"},
    {0x090000AC, "ClosestCompassItem"},
    {0x090000AD, "PreviousSelection"},
    {0x090000AE, "LastAttacker"},
    {0x090000AF, "PreviousFellow"},
    {0x090000B0, "NextFellow"},
    {0x090000B1, "ToggleCombat"},
    {0x090000B8, "OptionsPanel"},
    {0x090000B9, "ResetView"},
    {0x090000C0, "FloorView"},
    {0x090000C2, "PreviousItem"},
    {0x090000C3, "NextItem"},
    {0x090000C4, "ClosestItem"},
    {0x090000C6, "MapView"},
    {0x090000C7, "AutoRun"},
    {0x090000C8, "DecreasePowerSetting"},
    {0x090000C9, "IncreasePowerSetting"},
    {0x090000D5, "FirstPersonView"},
    {0x090000D6, "AllegiancePanel"},
    {0x090000D7, "FellowshipPanel"},
    {0x090000D8, "SpellbookPanel"},
    {0x090000D9, "SpellComponentsPanel"},
    {0x090000DA, "HousePanel"},
    {0x090000DB, "AttributesPanel"},
    {0x090000DC, "SkillsPanel"},
    {0x090000DD, "MapPanel"},
    {0x090000DE, "InventoryPanel"},
    {0x090000E7, "CaptureScreenshotToFile"},
    {0x090000FE, "AutoCreateShortcuts"},
    {0x090000FF, "AutoRepeatAttacks"},
    {0x09000100, "AutoTarget"},
    {0x09000101, "AdvancedCombatInterface"},
    {0x09000102, "IgnoreAllegianceRequests"},
    {0x09000103, "IgnoreFellowshipRequests"},
    {0x09000104, "InvertMouseLook"},
    {0x09000105, "LetPlayersGiveYouItems"},
    {0x09000106, "AutoTrackCombatTargets"},
    {0x09000107, "DisplayTooltips"},
    {0x09000108, "AttemptToDeceivePlayers"},
    {0x09000109, "RunAsDefaultMovement"},
    {0x0900010A, "StayInChatModeAfterSend"},
    {0x0900010B, "RightClickToMouseLook"},
    {0x0900010C, "VividTargetIndicator"},
    {0x0900010D, "SelectSelf"},
    {0x09000110, "PreviousMonster"},
    {0x09000111, "ClosestMonster"},
    {0x09000112, "NextPlayer"},
    {0x09000113, "PreviousPlayer"},
    {0x09000114, "ClosestPlayer"},
    {0x0900011D, "TradePanel"},
    {0x09000154, "CharacterOptionsPanel"},
    {0x09000155, "SoundAndGraphicsPanel"},
    {0x09000156, "HelpfulSpellsPanel"},
    {0x09000157, "HarmfulSpellsPanel"},
    {0x09000158, "CharacterInformationPanel"},
    {0x09000159, "LinkStatusPanel"},
    {0x0900015A, "VitaePanel"},
    {0x0900015B, "ShareFellowshipXP"},
    {0x0900015C, "ShareFellowshipLoot"},
    {0x0900015D, "AcceptCorpseLooting"},
    {0x0900015E, "IgnoreTradeRequests"},
    {0x0900015F, "DisableWeather"},
    {0x09000160, "DisableHouseEffect"},
    {0x09000161, "SideBySideVitals"},
    {0x09000162, "ShowRadarCoordinates"},
    {0x09000163, "ShowSpellDurations"},
    {0x09000164, "MuteOnLosingFocus"},
    {0x09000168, "AllegianceChat"},
    {0x09000169, "AutomaticallyAcceptFellowshipRequests"},
    {0x0900016A, "Reply"},
    {0x0900016B, "MonarchReply"},
    {0x0900016C, "PatronReply"},
    {0x0900016D, "ToggleCraftingChanceOfSuccessDialog"},
    {0x0900016E, "UseClosestUnopenedCorpse"},
    {0x0900016F, "UseNextUnopenedCorpse"},
    {0x09000170, "IssueSlashCommand"},
    // 0x0C: 1 row
    {0x0C0000C1, "MouseLook"},
    // 0x0D: 10 rows
    {0x0D0000B2, "HighAttack"},
    {0x0D0000B3, "MediumAttack"},
    {0x0D0000B4, "LowAttack"},
    {0x0D0000BA, "CameraLeftRotate"},
    {0x0D0000BB, "CameraRightRotate"},
    {0x0D0000BC, "CameraRaise"},
    {0x0D0000BD, "CameraLower"},
    {0x0D0000BE, "CameraCloser"},
    {0x0D0000BF, "CameraFarther"},
    {0x0D0000C5, "ShiftView"},
    // 0x10: 133 rows
    {0x1000004A, "Hop"},
    {0x1000004B, "Jumpup"},
    {0x1000004D, "ChestBeat"},
    {0x1000004E, "TippedLeft"},
    {0x1000004F, "TippedRight"},
    {0x10000050, "FallDown"},
    {0x10000051, "Twitch1"},
    {0x10000052, "Twitch2"},
    {0x10000053, "Twitch3"},
    {0x10000054, "Twitch4"},
    {0x10000055, "StaggerBackward"},
    {0x10000056, "StaggerForward"},
    {0x10000057, "Sanctuary"},
    {0x10000058, "ThrustMed"},
    {0x10000059, "ThrustLow"},
    {0x1000005A, "ThrustHigh"},
    {0x1000005B, "SlashHigh"},
    {0x1000005C, "SlashMed"},
    {0x1000005D, "SlashLow"},
    {0x1000005E, "BackhandHigh"},
    {0x1000005F, "BackhandMed"},
    {0x10000060, "BackhandLow"},
    {0x10000061, "Shoot"},
    {0x10000062, "AttackHigh1"},
    {0x10000063, "AttackMed1"},
    {0x10000064, "AttackLow1"},
    {0x10000065, "AttackHigh2"},
    {0x10000066, "AttackMed2"},
    {0x10000067, "AttackLow2"},
    {0x10000068, "AttackHigh3"},
    {0x10000069, "AttackMed3"},
    {0x1000006A, "AttackLow3"},
    {0x1000006B, "HeadThrow"},
    {0x1000006C, "FistSlam"},
    {0x1000006D, "BreatheFlame"},
    {0x1000006E, "SpinAttack"},
    {0x1000006F, "MagicPowerUp01"},
    {0x10000070, "MagicPowerUp02"},
    {0x10000071, "MagicPowerUp03"},
    {0x10000072, "MagicPowerUp04"},
    {0x10000073, "MagicPowerUp05"},
    {0x10000074, "MagicPowerUp06"},
    {0x10000075, "MagicPowerUp07"},
    {0x10000076, "MagicPowerUp08"},
    {0x10000077, "MagicPowerUp09"},
    {0x10000078, "MagicPowerUp10"},
    {0x1000009C, "EnterGame"},
    {0x1000009D, "ExitGame"},
    {0x1000009E, "OnCreation"},
    {0x1000009F, "OnDestruction"},
    {0x100000A0, "EnterPortal"},
    {0x100000A1, "ExitPortal"},
    {0x100000CD, "SpecialAttack1"},
    {0x100000CE, "SpecialAttack2"},
    {0x100000CF, "SpecialAttack3"},
    {0x100000D0, "MissileAttack1"},
    {0x100000D1, "MissileAttack2"},
    {0x100000D2, "MissileAttack3"},
    {0x100000E2, "Blink"},
    {0x100000E3, "Bite"},
    {0x1000010E, "SkillHealSelf"},
    {0x1000010F, "SkillHealOther"},
    {0x1000011E, "LogOut"},
    {0x1000011F, "DoubleSlashLow"},
    {0x10000120, "DoubleSlashMed"},
    {0x10000121, "DoubleSlashHigh"},
    {0x10000122, "TripleSlashLow"},
    {0x10000123, "TripleSlashMed"},
    {0x10000124, "TripleSlashHigh"},
    {0x10000125, "DoubleThrustLow"},
    {0x10000126, "DoubleThrustMed"},
    {0x10000127, "DoubleThrustHigh"},
    {0x10000128, "TripleThrustLow"},
    {0x10000129, "TripleThrustMed"},
    {0x1000012A, "TripleThrustHigh"},
    {0x1000012B, "MagicPowerUp01Purple"},
    {0x1000012C, "MagicPowerUp02Purple"},
    {0x1000012D, "MagicPowerUp03Purple"},
    {0x1000012E, "MagicPowerUp04Purple"},
    {0x1000012F, "MagicPowerUp05Purple"},
    {0x10000130, "MagicPowerUp06Purple"},
    {0x10000131, "MagicPowerUp07Purple"},
    {0x10000132, "MagicPowerUp08Purple"},
    {0x10000133, "MagicPowerUp09Purple"},
    {0x10000134, "MagicPowerUp10Purple"},
    {0x1000013A, "HouseRecall"},
    {0x10000153, "LifestoneRecall"},
    {0x10000165, "Fishing"},
    {0x10000166, "MarketplaceRecall"},
    {0x10000167, "EnterPKLite"},
    {0x10000171, "AllegianceHometownRecall"},
    {0x10000172, "PKArenaRecall"},
    {0x10000173, "OffhandSlashHigh"},
    {0x10000174, "OffhandSlashMed"},
    {0x10000175, "OffhandSlashLow"},
    {0x10000176, "OffhandThrustHigh"},
    {0x10000177, "OffhandThrustMed"},
    {0x10000178, "OffhandThrustLow"},
    {0x10000179, "OffhandDoubleSlashLow"},
    {0x1000017A, "OffhandDoubleSlashMed"},
    {0x1000017B, "OffhandDoubleSlashHigh"},
    {0x1000017C, "OffhandTripleSlashLow"},
    {0x1000017D, "OffhandTripleSlashMed"},
    {0x1000017E, "OffhandTripleSlashHigh"},
    {0x1000017F, "OffhandDoubleThrustLow"},
    {0x10000180, "OffhandDoubleThrustMed"},
    {0x10000181, "OffhandDoubleThrustHigh"},
    {0x10000182, "OffhandTripleThrustLow"},
    {0x10000183, "OffhandTripleThrustMed"},
    {0x10000184, "OffhandTripleThrustHigh"},
    {0x10000185, "OffhandKick"},
    {0x10000186, "AttackHigh4"},
    {0x10000187, "AttackMed4"},
    {0x10000188, "AttackLow4"},
    {0x10000189, "AttackHigh5"},
    {0x1000018A, "AttackMed5"},
    {0x1000018B, "AttackLow5"},
    {0x1000018C, "AttackHigh6"},
    {0x1000018D, "AttackMed6"},
    {0x1000018E, "AttackLow6"},
    {0x1000018F, "PunchFastHigh"},
    {0x10000190, "PunchFastMed"},
    {0x10000191, "PunchFastLow"},
    {0x10000192, "PunchSlowHigh"},
    {0x10000193, "PunchSlowMed"},
    {0x10000194, "PunchSlowLow"},
    {0x10000195, "OffhandPunchFastHigh"},
    {0x10000196, "OffhandPunchFastMed"},
    {0x10000197, "OffhandPunchFastLow"},
    {0x10000198, "OffhandPunchSlowHigh"},
    {0x10000199, "OffhandPunchSlowMed"},
    {0x1000019A, "OffhandPunchSlowLow"},
    {0x1000019B, "WoahDuplicate2"},
    // 0x12: 3 rows
    {0x1200009B, "YMCA"},
    {0x120000D4, "Flatulence"},
    {0x120000DF, "Demonet"},
    // 0x13: 49 rows
    {0x1300004C, "Cheer"},
    {0x13000079, "ShakeFist"},
    {0x1300007A, "Beckon"},
    {0x1300007B, "BeSeeingYou"},
    {0x1300007C, "BlowKiss"},
    {0x1300007D, "BowDeep"},
    {0x1300007E, "ClapHands"},
    {0x1300007F, "Cry"},
    {0x13000080, "Laugh"},
    {0x13000081, "MimeEat"},
    {0x13000082, "MimeDrink"},
    {0x13000083, "Nod"},
    {0x13000084, "Point"},
    {0x13000085, "ShakeHead"},
    {0x13000086, "Shrug"},
    {0x13000087, "Wave"},
    {0x13000088, "Akimbo"},
    {0x13000089, "HeartyLaugh"},
    {0x1300008A, "Salute"},
    {0x1300008B, "ScratchHead"},
    {0x1300008C, "SmackHead"},
    {0x1300008D, "TapFoot"},
    {0x1300008E, "WaveHigh"},
    {0x1300008F, "WaveLow"},
    {0x13000090, "YawnStretch"},
    {0x13000091, "Cringe"},
    {0x13000092, "Kneel"},
    {0x13000093, "Plead"},
    {0x13000094, "Shiver"},
    {0x13000095, "Shoo"},
    {0x13000096, "Slouch"},
    {0x13000097, "Spit"},
    {0x13000098, "Surrender"},
    {0x13000099, "Woah"},
    {0x1300009A, "Winded"},
    {0x130000CA, "Pray"},
    {0x130000CB, "Mock"},
    {0x130000CC, "Teapot"},
    {0x13000119, "WarmHands"},
    {0x13000135, "Helper"},
    {0x1300014A, "NudgeLeft"},
    {0x1300014B, "NudgeRight"},
    {0x1300014C, "PointLeft"},
    {0x1300014D, "PointRight"},
    {0x1300014E, "PointDown"},
    {0x1300014F, "Knock"},
    {0x13000150, "ScanHorizon"},
    {0x13000151, "DrudgeDance"},
    {0x13000152, "HaveASeat"},
    // 0x20: 1 row
    {0x2000003A, "StopTurning"},
    // 0x25: 1 row
    {0x2500003B, "Jump"},
    // 0x40: 54 rows
    {0x40000004, "Stop"},
    {0x40000008, "Fallen"},
    {0x40000009, "Interpolating"},
    {0x4000000A, "Hover"},
    {0x4000000B, "On"},
    {0x4000000C, "Off"},
    {0x40000011, "Dead"},
    {0x40000015, "Falling"},
    {0x40000016, "Reload"},
    {0x40000017, "Unload"},
    {0x40000018, "Pickup"},
    {0x40000019, "StoreInBackpack"},
    {0x4000001A, "Eat"},
    {0x4000001B, "Drink"},
    {0x4000001C, "Reading"},
    {0x4000001D, "JumpCharging"},
    {0x4000001E, "AimLevel"},
    {0x4000001F, "AimHigh15"},
    {0x40000020, "AimHigh30"},
    {0x40000021, "AimHigh45"},
    {0x40000022, "AimHigh60"},
    {0x40000023, "AimHigh75"},
    {0x40000024, "AimHigh90"},
    {0x40000025, "AimLow15"},
    {0x40000026, "AimLow30"},
    {0x40000027, "AimLow45"},
    {0x40000028, "AimLow60"},
    {0x40000029, "AimLow75"},
    {0x4000002A, "AimLow90"},
    {0x4000002B, "MagicBlast"},
    {0x4000002C, "MagicSelfHead"},
    {0x4000002D, "MagicSelfHeart"},
    {0x4000002E, "MagicBonus"},
    {0x4000002F, "MagicClap"},
    {0x40000030, "MagicHarm"},
    {0x40000031, "MagicHeal"},
    {0x40000032, "MagicThrowMissile"},
    {0x40000033, "MagicRecoilMissile"},
    {0x40000034, "MagicPenalty"},
    {0x40000035, "MagicTransfer"},
    {0x40000036, "MagicVision"},
    {0x40000037, "MagicEnchantItem"},
    {0x40000038, "MagicPortal"},
    {0x40000039, "MagicPray"},
    {0x400000D3, "CastSpell"},
    {0x400000E0, "UseMagicStaff"},
    {0x400000E1, "UseMagicWand"},
    {0x400000E4, "TwitchSubstate1"},
    {0x400000E5, "TwitchSubstate2"},
    {0x400000E6, "TwitchSubstate3"},
    {0x40000136, "Pickup5"},
    {0x40000137, "Pickup10"},
    {0x40000138, "Pickup15"},
    {0x40000139, "Pickup20"},
    // 0x41: 4 rows
    {0x41000003, "Ready"},
    {0x41000012, "Crouch"},
    {0x41000013, "Sitting"},
    {0x41000014, "Sleeping"},
    // 0x42: 1 row
    {0x420000F9, "ATOYOT"},
    // 0x43: 36 rows
    {0x430000EA, "ShakeFistState"},
    {0x430000EB, "PrayState"},
    {0x430000EC, "BowDeepState"},
    {0x430000ED, "ClapHandsState"},
    {0x430000EE, "CrossArmsState"},
    {0x430000EF, "ShiverState"},
    {0x430000F0, "PointState"},
    {0x430000F1, "WaveState"},
    {0x430000F2, "AkimboState"},
    {0x430000F3, "SaluteState"},
    {0x430000F4, "ScratchHeadState"},
    {0x430000F5, "TapFootState"},
    {0x430000F6, "LeanState"},
    {0x430000F7, "KneelState"},
    {0x430000F8, "PleadState"},
    {0x430000FA, "SlouchState"},
    {0x430000FB, "SurrenderState"},
    {0x430000FC, "WoahState"},
    {0x430000FD, "WindedState"},
    {0x43000118, "SnowAngelState"},
    {0x4300011A, "CurtseyState"},
    {0x4300011B, "AFKState"},
    {0x4300011C, "MeditateState"},
    {0x4300013D, "SitState"},
    {0x4300013E, "SitCrossleggedState"},
    {0x4300013F, "SitBackState"},
    {0x43000140, "PointLeftState"},
    {0x43000141, "PointRightState"},
    {0x43000142, "TalktotheHandState"},
    {0x43000143, "PointDownState"},
    {0x43000144, "DrudgeDanceState"},
    {0x43000145, "PossumState"},
    {0x43000146, "ReadState"},
    {0x43000147, "ThinkerState"},
    {0x43000148, "HaveASeatState"},
    {0x43000149, "AtEaseState"},
    // 0x44: 1 row
    {0x44000007, "RunForward"},
    // 0x45: 2 rows
    {0x45000005, "WalkForward"},
    {0x45000006, "WalkBackwards"},
    // 0x65: 4 rows
    {0x6500000D, "TurnRight"},
    {0x6500000E, "TurnLeft"},
    {0x6500000F, "SideStepRight"},
    {0x65000010, "SideStepLeft"},
    // 0x80: 18 rows
    {0x8000003C, "HandCombat"},
    {0x8000003D, "NonCombat"},
    {0x8000003E, "SwordCombat"},
    {0x8000003F, "BowCombat"},
    {0x80000040, "SwordShieldCombat"},
    {0x80000041, "CrossbowCombat"},
    {0x80000042, "UnusedCombat"},
    {0x80000043, "SlingCombat"},
    {0x80000044, "TwoHandedSwordCombat"},
    {0x80000045, "TwoHandedStaffCombat"},
    {0x80000046, "DualWieldCombat"},
    {0x80000047, "ThrownWeaponCombat"},
    {0x80000048, "Graze"},
    {0x80000049, "Magic"},
    {0x800000E8, "BowNoAmmo"},
    {0x800000E9, "CrossBowNoAmmo"},
    {0x8000013B, "AtlatlCombat"},
    {0x8000013C, "ThrownShieldCombat"},
    // 0x85: 2 rows
    {0x85000001, "HoldRun"},
    {0x85000002, "HoldSidestep"},
}};

// Finds the row by halving a window over the table, which must be strictly ascending by id. An
// identifier without a row gives an empty optional, while 0 has a row and gives "Invalid". The
// name returned is a view of a string literal, so it stays valid for the whole run.
std::optional<std::string_view> motion_command_name(std::uint32_t id) noexcept {
    std::size_t base = 0;
    std::size_t size = MOTION_COMMAND_NAMES.size();
    // If the identifier has a row, that row lies in the window of size rows starting at base. The
    // loop stops at one candidate, not at a match, so each lookup in the 409 rows takes nine
    // rounds: the window shrinks through 205, 103, 52, 26, 13, 7, 4 and 2 to 1.
    while (size > 1) {
        const std::size_t half = size / 2;
        // half is always less than size, so the probe stays inside the window. Equality has to
        // move base as well, or a row that is hit exactly would be left behind. For the last
        // identifier, 0x85000002, base goes through 204, 306, 357, 383, 396, 402, 405 and 407 to
        // 408.
        if (MOTION_COMMAND_NAMES[base + half].id <= id) base += half;
        // Both outcomes give up half rows. When size is odd and the probe was too large, the
        // probed row stays in the window; that costs nothing, since later probes can only reject
        // it again.
        size -= half;
    }
    // The search ends on the last row not above the identifier, or on row 0, so the match still
    // has to be tested. 0xDEADBEEF is above every row, ends on 0x85000002 and fails here.
    if (MOTION_COMMAND_NAMES[base].id == id) return MOTION_COMMAND_NAMES[base].name;
    return std::nullopt;
}

// Gives each class its own enumerator's name as a view of a literal, with nothing allocated. The
// switch has no default label, so a compiler that warns about unhandled enumerators can point out
// a class added without a text.
std::string_view text_form(MotionCommandClass cls) noexcept {
    switch (cls) {
        case MotionCommandClass::Invalid: return "Invalid";
        case MotionCommandClass::Stance: return "Stance";
        case MotionCommandClass::Locomotion: return "Locomotion";
        case MotionCommandClass::Turn: return "Turn";
        case MotionCommandClass::Jump: return "Jump";
        case MotionCommandClass::Stop: return "Stop";
        case MotionCommandClass::HoldKey: return "HoldKey";
        case MotionCommandClass::Aim: return "Aim";
        case MotionCommandClass::MagicGesture: return "MagicGesture";
        case MotionCommandClass::Posture: return "Posture";
        case MotionCommandClass::StateEmote: return "StateEmote";
        case MotionCommandClass::QuickEmote: return "QuickEmote";
        case MotionCommandClass::UiPanel: return "UiPanel";
        case MotionCommandClass::Action: return "Action";
        case MotionCommandClass::AttackHigh: return "AttackHigh";
        case MotionCommandClass::AttackMedium: return "AttackMedium";
        case MotionCommandClass::AttackLow: return "AttackLow";
        case MotionCommandClass::Misc: return "Misc";
    }
    return "Invalid";  // unreachable for a value of the enumeration
}

// The same word as text_form(), but as a string the caller owns; unlike text_form() it may
// allocate, and it is not noexcept.
std::string diagnostic(MotionCommandClass cls) { return std::string(text_form(cls)); }

namespace {

// Matches anywhere in the text and minds case: "Low" is found in "PunchFastLow", but the "low"
// inside "Slow" does not count.
bool contains(std::string_view text, std::string_view word) noexcept {
    return text.find(word) != std::string_view::npos;
}

// Group 0x10: an attack word makes the height decide; High before Med before Low.
MotionCommandClass action_class(std::optional<std::string_view> name) noexcept {
    // An identifier of this group that has no row, such as 0x10000001, has no name to judge by and
    // stays a plain action.
    if (!name) return MotionCommandClass::Action;
    // The words may stand anywhere in the name, so "OffhandDoubleThrustLow" counts through
    // "Thrust". A new kind of attack whose name has none of them needs its word added here before
    // its height is looked at.
    constexpr std::string_view attack_words[] = {"Attack", "Slash", "Thrust", "Punch", "Kick"};
    bool attack = false;
    for (std::string_view word : attack_words) {
        if (contains(*name, word)) {
            attack = true;
            break;
        }
    }
    // A height alone does not make an attack: "BackhandHigh" contains none of the words above and
    // leaves here as Action, as does "MagicPowerUp01".
    if (!attack) return MotionCommandClass::Action;
    if (contains(*name, "High")) return MotionCommandClass::AttackHigh;
    // The short form is what this group's names use, as in "SlashMed"; it would match a
    // spelled-out "Medium" too.
    if (contains(*name, "Med")) return MotionCommandClass::AttackMedium;
    if (contains(*name, "Low")) return MotionCommandClass::AttackLow;
    // Attacks whose names give no height end here, such as "MissileAttack1", "SpinAttack" and
    // "OffhandKick".
    return MotionCommandClass::Action;
}

}  // namespace

// Tests run from the particular to the general: single identifiers, then the name prefix that
// overrides a group, then the group itself. Every identifier gets some class, with or without a
// row in the table: 0x80000000 has no row and is still a Stance. Moving a test below the switch
// would make it dead, because each branch of the switch returns.
MotionCommandClass motion_command_class(std::uint32_t id) noexcept {
    // Must come before the group is looked at, as group 0x00 has no case below and would give
    // Misc.
    if (id == 0) return MotionCommandClass::Invalid;
    // Looked up once for the tests that need it. It is empty for identifiers without a row, so
    // each use below checks it before reading the text.
    const std::optional<std::string_view> name = motion_command_name(id);
    if (id == 0x2000003A) return MotionCommandClass::Stop;  // StopTurning
    // Matched by its whole identifier, not by group: any other value under 0x25 falls through to
    // Misc.
    if (id == 0x2500003B) return MotionCommandClass::Jump;  // the only Jump
    // The top byte is the group: 0x4000001E gives 0x40 and 0x10000186 gives 0x10.
    const std::uint32_t group = id >> 24;
    if (group == 0x20) return MotionCommandClass::Stop;
    // Has to precede the switch. The aiming commands, "AimLevel" to "AimLow90", are in group 0x40,
    // which would otherwise class them as Locomotion.
    if (name && name->starts_with("Aim")) return MotionCommandClass::Aim;
    switch (group) {
        case 0x80: return MotionCommandClass::Stance;
        case 0x85: return MotionCommandClass::HoldKey;
        case 0x40:
            // Only a leading "Magic" counts: "MagicBlast" is a gesture, while "UseMagicStaff" and
            // "CastSpell" stay with Locomotion, the class for the rest of this group. The stance
            // named "Magic", 0x80000049, never gets here because its group is 0x80.
            return name && name->starts_with("Magic") ? MotionCommandClass::MagicGesture
                                                      : MotionCommandClass::Locomotion;
        case 0x44:
        case 0x45: return MotionCommandClass::Locomotion;
        case 0x65: return MotionCommandClass::Turn;
        case 0x41: return MotionCommandClass::Posture;
        case 0x43: return MotionCommandClass::StateEmote;
        case 0x13: return MotionCommandClass::QuickEmote;
        // The one group handed on to a helper, as its names mix attacks at three heights with
        // other actions.
        case 0x10: return action_class(name);
        case 0x90: return MotionCommandClass::UiPanel;  // no row of the table uses this group
        // Takes the groups without a case, among them 0x08, 0x09, 0x0C, 0x0D, 0x12 and 0x42 from
        // the table. The height test is not applied to them, so "HighAttack", 0x0D0000B2, is Misc
        // and not AttackHigh.
        default: return MotionCommandClass::Misc;
    }
}

namespace tests {

namespace {

// Pads with zeros to eight upper-case digits, so that identifiers in a message line up with the
// way the table writes them: 0x2A comes out as 0000002A.
std::string hex8(std::uint32_t id) {
    // Eight digits and the terminating zero; a 32-bit value never needs more.
    char digits[9];
    // The cast gives %X the unsigned int it requires, whatever type std::uint32_t stands for.
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(id));
    return digits;
}

}  // namespace

// Compares neighbours only, which is enough because the order carries over from pair to pair. The
// comparison is strict, so a repeated identifier fails as well as one out of place. Tables of no
// row or one row pass, since the loop starts at the second row.
void assert_strictly_sorted(std::span<const MotionCommandRow> table) {
    for (std::size_t i = 1; i < table.size(); ++i) {
        const MotionCommandRow& prev = table[i - 1];
        const MotionCommandRow& row = table[i];
        if (!(prev.id < row.id)) {
            // Names both rows with identifier and text, so the misplaced entry can be found in the
            // table directly.
            check_runner::fail("table not strictly sorted: 0x" + hex8(prev.id) + " (" + std::string(prev.name) +
                               ") >= 0x" + hex8(row.id) + " (" + std::string(row.name) + ")");
        }
    }
}

// Guards the condition motion_command_name() relies on but does not test itself. A row put in the
// wrong place could make lookups of it, or of rows near it, come back empty without any other
// sign.
CHECK_RUNNER_CHECK_OUTCOME(table_is_strictly_sorted_for_binary_search) {
    assert_strictly_sorted(MOTION_COMMAND_NAMES);
    return {};
}

// Takes rows from several groups and from both halves of the table, so that the search has to move
// in both directions, and ends with an identifier that has no row.
CHECK_RUNNER_CHECK_OUTCOME(lookup_known_commands) {
    using Name = std::optional<std::string_view>;
    check_runner::assert_eq(motion_command_name(0x8000003D), Name("NonCombat"));
    check_runner::assert_eq(motion_command_name(0x4000000C), Name("Off"));
    check_runner::assert_eq(motion_command_name(0x45000005), Name("WalkForward"));
    check_runner::assert_eq(motion_command_name(0x44000007), Name("RunForward"));
    check_runner::assert_eq(motion_command_name(0x6500000D), Name("TurnRight"));
    check_runner::assert_eq(motion_command_name(0x2500003B), Name("Jump"));
    check_runner::assert_eq(motion_command_name(0x10000186), Name("AttackHigh4"));
    // Name() is the empty optional, which is not the same as the "Invalid" returned for identifier
    // 0.
    check_runner::assert_eq(motion_command_name(0xDEADBEEF), Name());
    return {};
}

// Covers the classes chosen by group alone as well as those that need the name, where a change to
// the order of the tests or to the word list would show first.
CHECK_RUNNER_CHECK_OUTCOME(classify_known_commands) {
    using C = MotionCommandClass;
    check_runner::assert_eq(motion_command_class(0x8000003D), C::Stance);
    check_runner::assert_eq(motion_command_class(0x45000005), C::Locomotion);
    check_runner::assert_eq(motion_command_class(0x6500000D), C::Turn);
    check_runner::assert_eq(motion_command_class(0x2500003B), C::Jump);
    // This and the next line share group 0x40 and differ only in the name's prefix, "Aim" against
    // "Magic".
    check_runner::assert_eq(motion_command_class(0x4000001E), C::Aim);
    check_runner::assert_eq(motion_command_class(0x4000002B), C::MagicGesture);
    check_runner::assert_eq(motion_command_class(0x10000186), C::AttackHigh);
    check_runner::assert_eq(motion_command_class(0x10000187), C::AttackMedium);
    check_runner::assert_eq(motion_command_class(0x10000188), C::AttackLow);
    // "DoubleSlashLow" and, below it, "DoubleSlashHigh" have their attack word in the middle of
    // the name, so a test of the prefix alone would miss them.
    check_runner::assert_eq(motion_command_class(0x1000011F), C::AttackLow);
    check_runner::assert_eq(motion_command_class(0x10000121), C::AttackHigh);
    // "OffhandKick" has an attack word but no height, which makes it an Action.
    check_runner::assert_eq(motion_command_class(0x10000185), C::Action);
    return {};
}

}  // namespace tests

}  // namespace common::motion_command_names
