// The tasks of the history: what a history entry records. An entry stores
// its task's code (`taskid` of sys_history, what clients receive) and up to
// three values; the text shown for it is the task's German template filled
// with the values. This list is the one place of every task: the enum the
// code writes entries with, the template table of velkorn_history, and the
// table of docs/protocol.md ("History tasks"), which a test compares with it.
// Codes in ascending order; 0-140, 200-251, 300-311, 400-417 and 899. Codes
// from 900 upwards are the profiles' own, added at run time.
#pragma once

#include <cstddef>
#include <iterator>

// X(name, code, template)
// clang-format off
#define VK_HISTORY_TASKS(X) \
    X(text, 0, "%s") \
    X(test_one_value, 1, "Testeintrag, 1 Value %s") \
    X(test_two_values, 2, "Testeintrag, 2 Values %s %s") \
    X(test_three_values, 3, "Testeintrag, 3 Values %s %s %s") \
    X(text_one, 4, "%s") \
    X(text_two, 5, "%s %s") \
    X(text_three, 6, "%s %s %s") \
    X(archived, 7, "Dokument archiviert") \
    X(archived_with, 8, "Dokument archiviert (%s)") \
    X(indexed_and_archived, 9, "Dokument indiziert und archiviert") \
    X(indexed_and_archived_with, 10, "Dokument indiziert und archiviert (%s)") \
    X(document_updated, 11, "Das Dokument wurde aktualisiert (%s)") \
    X(document_revised_with, 12, "Das Dokument wurde überarbeitet (%s)") \
    X(link_created_automatically, 13, "Verknüpfung %s automatisch angelegt") \
    X(subscription_resub_created, 14, "Wiedervorlage für abonniertes Dokument für %s angelegt") \
    X(stored_audit_proof, 15, "Dokument wurde revisionssicher abgelegt") \
    X(set_in_edit, 16, "Dokument wurde in Bearbeitung gesetzt") \
    X(resub_created_open, 17, "Wiedervorlage angelegt: %s Termin: %s, Status: offen") \
    X(linked_automatically, 18, "Dokument automatisch mit [%s] verknüpft") \
    X(sap_entered, 19, "Das Dokument wurde in die SAP-Tabelle eingetragen") \
    X(document_revised, 20, "Das Dokument wurde überarbeitet") \
    X(sap_updated, 21, "Das Dokument wurde in der SAP-Tabelle aktualisiert") \
    X(user_created_name, 22, "Neuer Benutzer [%s] angelegt, Name = %s") \
    X(user_changed_name, 23, "Benutzer [%s] geändert, Name = %s") \
    X(user_name_changed, 24, "Benutzer [%s] geändert, Name %s nach %s") \
    X(user_display_name_changed, 25, "Benutzer [%s] geändert, Anzeigename %s nach %s") \
    X(user_email_changed, 26, "Benutzer [%s] geändert, Email %s nach %s") \
    X(user_role_changed, 27, "Benutzer [%s] geändert, Rolle %s nach %s") \
    X(user_password_changed, 28, "Benutzer [%s] geändert, Passwort geändert") \
    X(user_flags_changed, 29, "Benutzer [%s] geändert, Eigenschaften %s nach %s") \
    X(user_created_name_display, 30, "Neuer Benutzer [%s] angelegt, Name = %s, Anzeigename = %s") \
    X(user_created_email, 31, "Neuer Benutzer [%s] angelegt, Email = %s") \
    X(user_created_flags, 32, "Neuer Benutzer [%s] angelegt, Eigenschaften = %s") \
    X(user_created_role, 33, "Neuer Benutzer [%s] angelegt, Rolle = %s") \
    X(user_created_password, 34, "Neuer Benutzer [%s] angelegt, Passwort gesetzt") \
    X(group_created_name, 35, "Neue Gruppe [%s] angelegt, Name = %s") \
    X(group_created_role, 36, "Neue Gruppe [%s] angelegt, Rolle %s") \
    X(group_created_flags, 37, "Neue Gruppe [%s] angelegt, Eigenschaften %s") \
    X(group_created_adpath, 38, "Neue Gruppe [%s] angelegt, Adpath %s") \
    X(group_name_changed, 39, "Gruppe [%s] geändert, Name %s nach %s") \
    X(group_role_changed, 40, "Gruppe [%s] geändert, Rolle %s nach %s") \
    X(group_flags_changed, 41, "Gruppe [%s] geändert, Eigenschaften %s nach %s") \
    X(group_adpath_changed, 42, "Gruppe [%s] geändert, Adpath %s nach %s") \
    X(field_created_name, 43, "Neues Zusatzfeld [%s] angelegt, Name = %s") \
    X(field_created_type, 44, "Neues Zusatzfeld [%s] angelegt, Feldtyp %s") \
    X(field_created_flags, 45, "Neues Zusatzfeld [%s] angelegt, Eigenschaften %s") \
    X(field_created_options, 46, "Neues Zusatzfeld [%s] angelegt, Optionen %s") \
    X(field_created_search_mode, 47, "Neues Zusatzfeld [%s] angelegt, Suchmethode %s") \
    X(field_created_check_program, 48, "Neues Zusatzfeld [%s] angelegt, Checkprogramm %s") \
    X(field_created_choices, 49, "Neues Zusatzfeld [%s] angelegt, Auswahlwerte gesetzt, Anzahl = %s") \
    X(field_name_changed, 50, "Zusatzfeld [%s] geändert, Name %s nach %s") \
    X(field_type_changed, 51, "Zusatzfeld [%s] geändert, Feldtyp %s nach %s") \
    X(field_flags_changed, 52, "Zusatzfeld [%s] geändert, Eigenschaften %s nach %s") \
    X(field_options_changed, 53, "Zusatzfeld [%s] geändert, Optionen %s nach %s") \
    X(field_search_mode_changed, 54, "Zusatzfeld [%s] geändert, Suchmethode %s nach %s") \
    X(field_check_program_changed, 55, "Zusatzfeld [%s] geändert, Checkprogramm %s nach %s") \
    X(field_choices_changed, 56, "Zusatzfeld [%s] geändert, Auswahlwerte geändert, Anzahl = %s") \
    X(state_created_name, 57, "Neues Statusfeld [%s] angelegt, Name = %s") \
    X(state_created_bitmask, 58, "Neues Statusfeld [%s] angelegt, Bitmask %s IndexColumnID %s") \
    X(state_created_linked_field, 59, "Neues Statusfeld [%s] angelegt, verlinktes Zusatzfeld %s, Funktion %s") \
    X(state_created_flags, 60, "Neues Statusfeld [%s] angelegt, Eigenschaften %s") \
    X(state_name_changed, 61, "Statusfeld [%s] geändert, Name %s nach %s") \
    X(state_linked_field_changed, 62, "Statusfeld [%s] geändert, verlinktes Zusatzfeld %s nach %s") \
    X(state_function_changed, 63, "Statusfeld [%s] geändert, Funktion %s nach %s") \
    X(state_flags_changed, 64, "Statusfeld [%s] geändert, Eigenschaften %s nach %s") \
    X(archive_name_changed, 65, "Archiv [%s] geändert, Name %s nach %s") \
    X(repository_name_changed, 66, "Lager [%s] geändert, Name %s nach %s") \
    X(archive_moved, 67, "Archiv [%s] verschoben, von Lager %s nach %s") \
    X(repository_moved, 68, "Lager [%s] verschoben, von Lager %s nach %s") \
    X(archive_flags_changed, 69, "Archiv [%s] geändert, Eigenschaften %s nach %s") \
    X(repository_flags_changed, 70, "Lager [%s] geändert, Eigenschaften %s nach %s") \
    X(archive_letterhead_changed, 71, "Archiv [%s] geändert, Briefpapier %s nach %s") \
    X(repository_letterhead_changed, 72, "Lager [%s] geändert, Briefpapier %s nach %s") \
    X(archive_options_changed, 73, "Archiv [%s] geändert, Optionen %s nach %s") \
    X(repository_options_changed, 74, "Lager [%s] geändert, Optionen %s nach %s") \
    X(archive_default_title_changed, 75, "Archiv [%s] geändert, Standard Dokumententitel %s nach %s") \
    X(repository_default_title_changed, 76, "Lager [%s] geändert, Standard Dokumententitel %s nach %s") \
    X(archive_created, 77, "Neues Archiv [%s] angelegt, Name = %s, Lager = %s") \
    X(repository_created, 78, "Neues Lager [%s] angelegt, Name %s, Lager = %s") \
    X(archive_created_flags, 79, "Neues Archiv [%s] angelegt, Eigenschaften %s") \
    X(repository_created_flags, 80, "Neues Lager [%s] angelegt, Eigenschaften %s") \
    X(archive_created_letterhead, 81, "Neues Archiv [%s] angelegt, Briefpapier %s") \
    X(repository_created_letterhead, 82, "Neues Lager [%s] angelegt, Briefpapier %s") \
    X(archive_created_options, 83, "Neues Archiv [%s] angelegt, Optionen %s") \
    X(repository_created_options, 84, "Neues Lager [%s] angelegt, Optionen %s") \
    X(archive_created_default_name, 85, "Neues Archiv [%s] angelegt, Standard Dokumentennamen %s") \
    X(repository_created_default_name, 86, "Neues Lager [%s] angelegt, Standard Dokumentennamenn %s") \
    X(archive_right_user_changed, 87, "Berechtigung für Archiv [%s] geändert, Benutzer [%s], Rechte = %s") \
    X(archive_right_group_changed, 88, "Berechtigung für Archiv [%s] geändert, Gruppe [%s], Rechte = %s") \
    X(field_right_user_changed, 89, "Berechtigung für Zusatzfeld [%s] geändert, Benutzer [%s], Rechte = %s") \
    X(field_right_group_changed, 90, "Berechtigung für Zusatzfeld [%s] geändert, Gruppe [%s], Rechte = %s") \
    X(state_right_user_changed, 91, "Berechtigung für Statusfeld [%s] geändert, Benutzer [%s], Rechte = %s") \
    X(state_right_group_changed, 92, "Berechtigung für Statusfeld [%s] geändert, Gruppe [%s], Rechte = %s") \
    X(archive_right_user_removed, 93, "Berechtigung für Archiv [%s] entfernt, Benutzer [%s]") \
    X(archive_right_group_removed, 94, "Berechtigung für Archiv [%s] entfernt, Gruppe [%s]") \
    X(field_right_user_removed, 95, "Berechtigung für Zusatzfeld [%s] entfernt, Benutzer [%s]") \
    X(field_right_group_removed, 96, "Berechtigung für Zusatzfeld [%s] entfernt, Gruppe [%s]") \
    X(state_right_user_removed, 97, "Berechtigung für Statusfeld [%s] entfernt, Benutzer [%s]") \
    X(state_right_group_removed, 98, "Berechtigung für Statusfeld [%s] entfernt, Gruppe [%s]") \
    X(group_members_added, 99, "Es wurden Benutzer der Gruppe %s hinzugefügt [%s]") \
    X(group_members_removed, 100, "Es wurden Benutzer aus der Gruppe %s entfernt [%s]") \
    X(staff_added, 101, "Es wurden Mitarbeiter dem Benutzer %s hinzugefügt [%s]") \
    X(staff_removed, 102, "Es wurden Mitarbeiter des Benutzers %s entfernt [%s]") \
    X(resubs_deleted_by_admin, 103, "Wiedervorlagen wurden vom Admin gelöscht, Refid [%s], Benutzer [%s], Gruppen [%s]") \
    X(group_created_email, 104, "Neue Gruppe [%s] angelegt, Email %s") \
    X(group_email_changed, 105, "Gruppe [%s] geändert, Email %s nach %s") \
    X(field_created_description, 106, "Neues Zusatzfeld [%s] angelegt, Beschreibung %s") \
    X(field_description_changed, 107, "Zusatzfeld [%s] geändert, Beschreibung %s nach %s") \
    X(directory_sync_started, 108, "Starte AD-Abgleich...") \
    X(directory_sync_done, 109, "AD-Abgleich durchgeführt.") \
    X(sap_overwritten, 110, "SAP-Dokument wurde von SAP überschrieben") \
    X(sap_marked_deleted, 111, "SAP-Dokument wurde von SAP als gelöscht markiert") \
    X(sap_created, 112, "SAP-Dokument wurde angelegt") \
    X(lifetime_set, 113, "Dokumentenlebensdauer für das Archiv [%s] wurde auf %s gesetzt") \
    X(lifetime_changed, 114, "Dokumentenlebensdauer für das Archiv [%s] wurde von %s auf %s gesetzt") \
    X(expiry_date_set, 115, "Das Löschdatum für das Dokument wurde auf %s gesetzt") \
    X(expiry_date_unchanged, 116, "Das Löschdatum für das Dokument wurde nicht geändert") \
    X(expiry_date_kept, 117, "Das Löschdatum für das Dokument wurde nicht geändert, es bleibt auf %s gesetzt") \
    X(expiry_reached_deleted, 118, "Das Löschdatum für das Dokument %s vom %s für das Archiv [%s] wurde erreicht. Das Dokument wurde gelöscht") \
    X(expiry_date_recalculated, 119, "Das Löschdatum für das Dokument wurde erneut berechnet und auf %s gesetzt") \
    X(expiry_date_from_lifetime, 120, "Dokumentenlebensdauer für das Archiv wurde geändert, das Löschdatum wird daher auf %s gesetzt") \
    X(dlm_field_choice_set, 121, "DLM-Konfiguration: Zusatzfeld %s Auswahl %s auf %s gesetzt") \
    X(dlm_date_field_set, 122, "DLM-Konfiguration: Datumsfeld auf %s gesetzt") \
    X(dlm_state_field_set, 123, "DLM-Konfiguration: Statusfeld %s auf %s gesetzt") \
    X(dlm_field_priority_set, 124, "DLM-Konfiguration: Zusatzfeld %s auf Prio %s gesetzt") \
    X(dlm_date_field_priority_set, 125, "DLM-Konfiguration: Datumsfeld %s auf Prio %s gesetzt") \
    X(dlm_state_field_priority_set, 126, "DLM-Konfiguration: Statusfeld %s auf Prio %s gesetzt") \
    X(lifetime_archive_recalculated, 127, "Die Dokumentenlebensdauer für das gesamte Archiv %s [%s] wurde neu berechnet") \
    X(lifetime_recalculation_started, 128, "Die Dokumentenlebensdauer für %s Archiv(e) wird neu berechnet") \
    X(lifetime_archive_recalculation_done, 129, "Neuberechnung der Dokumentenlebensdauer für das Archiv %s [%s] abgeschlossen") \
    X(lifetime_archive_empty, 130, "Neuberechnung: keine Dokumente in Archiv [%s]") \
    X(lifetime_archive_recalculating, 131, "Die Dokumentenlebensdauer für das Archiv %s [%s] wird neu berechnet") \
    X(imported_from_dms, 132, "Das Dokument wurde vom DMS %s importiert. (Ursprungs-ID %s)") \
    X(group_emptied, 133, "Es wurden alle Benutzer aus der Gruppe %s entfernt") \
    X(synchronised_from_dms, 134, "Das Dokument wurde vom DMS %s synchronisert. (Ursprungs-ID %s)") \
    X(configuration_reloaded, 135, "Die Konfiguration des Servers wurde neu eingelesen.") \
    X(field_value_set_by_admin, 136, "Der Wert des Zusatzfeldes %s wurde vom Administrator von %s auf %s gesetzt") \
    X(holiday_created, 137, "Urlaubsvertretung angelegt Benutzer [%s], Vertreter [%s], Zeitraum %s") \
    X(holiday_changed, 138, "Urlaubsvertretung geändert Benutzer [%s], Vertreter [%s], Zeitraum %s") \
    X(holiday_removed, 139, "Urlaubsvertretung entfernt Benutzer [%s], Zeitraum %s") \
    X(mail_sent, 140, "Mail per SMTP versendet. Empfänger %s") \
    X(change_saved, 200, "Änderung am Dokument gespeichert") \
    X(moved, 201, "Das Dokument wurde von %s nach %s verschoben") \
    X(checked_out, 202, "Das Dokument wurde ausgecheckt") \
    X(checked_in, 203, "Das Dokument wurde eingecheckt") \
    X(subscribed, 204, "Das Dokument wurde abonniert, Kommentar = \"%s\"") \
    X(unsubscribed, 205, "Das Abonnement wurde aufgehoben") \
    X(saved_locally, 206, "Das Dokument wurde im lokalen Verzeichnis %s gespeichert") \
    X(printed, 207, "Das Dokument wurde auf Drucker %s ausgedruckt") \
    X(preview_mailed, 208, "Die Voransicht wurde einer Email übergeben") \
    X(original_mailed, 209, "Das Originaldatei wurde einer Email übergeben") \
    X(plugin_started, 210, "Plugin %s gestartet, Parameter %s") \
    X(link_created, 211, "Verknüpfung %s angelegt") \
    X(link_deleted, 212, "Verknüpfung %s gelöscht") \
    X(added_to_link, 213, "Dokument der Verknüpfung %s hinzugefügt") \
    X(removed_from_link, 214, "Dokument aus der Verknüpfung %s entfernt") \
    X(field_changed, 215, "Zusatzfeld %s von \"%s\" nach \"%s\" geändert") \
    X(state_changed, 216, "Statusfeld %s von \"%s\" nach \"%s\" geändert") \
    X(title_changed, 217, "Dokumententitel geändert von \"%s\" in \"%s\"") \
    X(tags_changed, 218, "Schlagwörter auf \"%s\" geändert") \
    X(tag_removed, 219, "Schlagwort \"%s\" entfernt") \
    X(read, 220, "Das Dokument wurde von %s gelesen") \
    X(symlink_moved, 221, "Der Symbolic Link wurde von %s nach %s verschoben") \
    X(empty_document_created, 222, "Leeres %s Dokument in Archiv %s angelegt") \
    X(preview_change_saved, 223, "Änderung an der Voransicht gespeichert") \
    X(synchronised, 224, "Dokument wurde synchronisiert") \
    X(field_changed_automatically, 225, "Zusatzfeld %s automatisch nach \"%s\" geändert") \
    X(field_cleared_automatically, 226, "Zusatzfeld %s automatisch geleert") \
    X(field_set, 227, "Zusatzfeld %s nach \"%s\" geändert") \
    X(symlink_created, 228, "Symbolic Link wurde im Archiv %s angelegt") \
    X(reprocessing, 229, "Dokument erneut zur Verarbeitung gegeben") \
    X(stored_audit_proof_again, 230, "Dokument revisionssicher abgelegt.") \
    X(nrs_document_deleted, 231, "NRS-Dokument [%s] gelöscht von Benutzer [%s]") \
    X(preview_restored, 232, "Originaldokument (Voransicht) wiederhergestellt.") \
    X(link_mailed, 233, "Das Dokument wurde per Email als Link an %s versendet.") \
    X(field_cleared, 234, "Zusatzfeld %s geleert") \
    X(expiry_date_set_by_admin, 235, "Das Löschdatum für das Dokument wurde manuell auf %s gesetzt (Adminberechtigung)") \
    X(link_field_added, 236, "Verknüpfungsfeld geändert, Dokument der Verknüpfung %s hinzugefügt") \
    X(link_field_removed, 237, "Verknüpfungsfeld geändert, Dokument aus der Verknüpfung %s entfernt") \
    X(exported, 238, "Das Dokument wurde nach %s exportiert") \
    X(duplicated_from, 239, "Das Dokument wurde dupliziert, ID des Quelldokuments [%s]") \
    X(duplicated_to, 240, "Das Dokument wurde dupliziert, ID des neuen Dokuments [%s]") \
    X(dragged_locally, 241, "Das Dokument wurde per Drag & Drop lokal gespeichert") \
    X(pages_dragged_locally, 242, "Die Seiten %s des Dokuments wurden per Drag & Drop lokal gespeichert") \
    X(link_copied, 243, "Ein Dokumenten-Link wurde in die Zwischenablage kopiert.") \
    X(preview_copied, 244, "Die Voransicht wurde in die Zwischenablage kopiert.") \
    X(original_copied, 245, "Die Originaldatei wurde in die Zwischenablage kopiert.") \
    X(page_copied, 246, "Die Seite %s wurde in die Zwischenablage kopiert.") \
    X(desktop_shortcut_created, 247, "Eine Verknüpfung wurde auf den Desktop erstellt.") \
    X(plugin_done, 248, "Plugin %s erfolgreich beendet") \
    X(plugin_ended_with_code, 249, "Plugin %s mit Returncode %s beendet") \
    X(plugin_aborted, 250, "Plugin %s hat Verarbeitung abgebrochen: Returncode %s") \
    X(symlink_removed, 251, "Symbolic Link wurde im Archiv %s entfernt") \
    X(annotation_created, 300, "%s-Annotation auf Seite %s angelegt") \
    X(annotation_removed, 301, "%s-Annotation auf Seite %s entfernt") \
    X(page_annotations_removed, 302, "Alle Annotation auf Seite %s entfernt") \
    X(annotation_with_text_created, 303, "%s-Annotation mit Text %s auf Seite %s angelegt") \
    X(annotation_with_text_removed, 304, "%s-Annotation mit Text %s auf Seite %s entfernt") \
    X(annotation_changed_from_to, 305, "Annotation auf Seite %s wurde von %s nach %s geändert") \
    X(annotation_changed, 306, "Annotation auf Seite %s geändert") \
    X(annotation_created_on_page, 307, "Annotation auf Seite %s angelegt") \
    X(annotation_removed_from_page, 308, "Annotation auf Seite %s entfernt") \
    X(comment_created, 309, "Ein Kommentar wurde angelegt") \
    X(comment_changed, 310, "Ein Kommentar wurde geändert") \
    X(comment_removed, 311, "Ein Kommentar wurde entfernt") \
    X(own_resub_created, 400, "Eigene Wiedervorlage angelegt") \
    X(resub_created_for_user, 401, "Wiedervorlage %s für Benutzer %s angelegt") \
    X(resub_created_for_group, 402, "Wiedervorlage %s für Gruppe %s angelegt") \
    X(resub_forwarded_to_user, 403, "Wiedervorlage %s weitergeleitet an Benutzer %s") \
    X(resub_forwarded_to_group, 404, "Wiedervorlage %s weitergeleitet an Gruppe %s") \
    X(resub_done, 405, "Wiedervorlage %s beendet") \
    X(resub_resumed, 406, "Wiedervorlage %s fortgesetzt") \
    X(done_resub_removed, 407, "Fertige Wiedervorlage %s entfernt") \
    X(resub_info_changed, 408, "Wiedervorlage %s geändert, Info = %s") \
    X(resub_comment_changed, 409, "Wiedervorlage %s geändert, Kommentar = %s") \
    X(resub_state_changed, 410, "Wiedervorlage %s geändert, Status = %s") \
    X(resub_date_changed, 411, "Wiedervorlage %s geändert, Datum = %s") \
    X(resub_alarm_changed, 412, "Wiedervorlage %s geändert, Alarm = %s") \
    X(resub_created_comment, 413, "Wiedervorlage %s angelegt, Kommentar = %s") \
    X(resub_created_date, 414, "Wiedervorlage %s angelegt, Datum = %s, Alarm = %s") \
    X(resub_created_options, 415, "Wiedervorlage %s angelegt, Optionen = %s") \
    X(group_resub_done_each, 416, "Gruppenwiedervorlage %s mit Jeder einzeln fertiggesetzt, Optionen = %s") \
    X(group_resub_done_one_for_all, 417, "Gruppenwiedervorlage %s mit Einer für Alle fertiggesetzt, Optionen = %s") \
    X(last_predefined, 899, "Letzter vordefinierter Eintrag")
// clang-format on

namespace vk {

// The enum is the first of two expansions of VK_HISTORY_TASKS, so a new entry in the list becomes
// an enumerator and a table row at once and the two cannot drift apart. The enumerators are
// scoped, which lets short words such as text, read, moved or printed serve as names without
// colliding with anything else in vk. Because the underlying type is fixed as int, a code with no
// enumerator, say 900 from a profile, can still be held in a Task by a cast. A switch over Task
// therefore has to expect values that are not in the list.
enum class Task : int {
// Takes the name and the code of each entry and drops the template: X(moved, 201, ...) becomes
// `moved = 201,`. Each value is written out, so the position of an entry never decides its code,
// and inserting a line leaves the others as they were. The comma after the last entry is allowed
// in an enum. A name used twice fails to compile here, but two names with the same code would be
// accepted by the enum itself; the assertion at the end of the header catches that case.
#define VK_TASK_ENUM(name, code, text) name = code,
    VK_HISTORY_TASKS(VK_TASK_ENUM)
#undef VK_TASK_ENUM
};

// The code a history entry stores for the task.
constexpr int code(Task t) { return static_cast<int>(t); }

// One row of the template table. It stays a plain aggregate because the rows are filled by braces
// in member order, {code, text}, and because the table has to be usable in constant expressions
// for the order check. Reordering the members means changing the macro that fills them as well.
struct TaskTemplate {
    // The same number as the Task enumerator of the entry, kept as a plain int so that it can be
    // compared directly with a stored code, including one that has no enumerator. Within the
    // struct this name hides the function vk::code().
    int code;
    // Points to a string literal, so it is valid for the whole run and must not be freed or
    // written to. The number of %s differs by task, from none (202) over two (201) to three (215),
    // and values are matched by position. Their order follows the German sentence, not a common
    // scheme: 300 takes the kind of annotation and then the page, 303 the kind, the text and then
    // the page, while 305 starts with the page. Rewording a template so that its places swap would
    // also change how entries already stored read.
    const char* text;
};

// The second expansion of the list, with the name dropped: X(moved, 201, ...) becomes the row
// {201, "Das Dokument wurde von %s nach %s verschoben"}. The array takes its size from the list,
// and being inline it is one object shared by all translation units that include the header. A
// code is not an index: the two agree only up to 140, then index 141 holds code 200, index 193
// code 300, index 205 code 400 and index 223, the last, code 899. kTaskTemplates[200] is thus the
// row of code 307. Look a row up by its code member; the ascending order permits a binary search.
inline constexpr TaskTemplate kTaskTemplates[] = {
#define VK_TASK_TEMPLATE(name, code, text) {code, text},
    VK_HISTORY_TASKS(VK_TASK_TEMPLATE)
#undef VK_TASK_TEMPLATE
};

// Each code once, in ascending order (clients and stored rows know the
// tasks by code; a code changed or used twice would rename stored entries).
constexpr bool ascending_codes() {
    // Comparing each row with the one before it is enough, since neighbours that ascend make the
    // whole table ascend. Starting at 1 keeps i - 1 within the array. The test is >= so that an
    // equal pair fails as well as a falling one: 140 followed by 200 passes, 140 followed by 140
    // or by 139 returns false. This is also why a new entry must be placed by its code and not at
    // the end of the list; code 141, for example, belongs between mail_sent (140) and change_saved
    // (200).
    for (std::size_t i = 1; i < std::size(kTaskTemplates); ++i)
        if (kTaskTemplates[i - 1].code >= kTaskTemplates[i].code) return false;
    // Reached only when every neighbouring pair rose, which also means that no code occurs twice.
    // Gaps are no failure: the steps from 140 to 200, 251 to 300, 311 to 400 and 417 to 899 all
    // pass, so a range can be extended later without renumbering. With last_predefined at 899 as
    // the final row, a predefined code placed after it would have to be 900 or more and so fall
    // into the range kept for the profiles.
    return true;
}
// Evaluated by the compiler wherever the header is included, so a misplaced or doubled code stops
// the build and nothing is checked or paid for at run time. It has to stand after both the table
// and the function, as a constant expression can only use what is already defined. It looks at
// order alone: changing 140 to 150 would still ascend, although rows stored with 140 would then
// find no template. Keeping the meaning of an existing code is therefore a rule for whoever edits
// the list, and a new task takes an unused number.
static_assert(ascending_codes(), "history task codes must ascend, each once");

}  // namespace vk
