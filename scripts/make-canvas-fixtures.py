#!/usr/bin/env python3
"""Writes fixtures/canvas/: the bundled demo account in raw Canvas REST shape.

The demo student is Alex Rivera at Northbrook University, seen on 2026-12-15 (finals week of
the fall term): three fall classes, a year-long seminar and a spring class whose work has
already been posted. Two more courses come back the way Canvas really sends them and are
dropped by the app: a past course locked by date (a bare object) and a sandbox with no name.

Run from the checkout root: scripts/make-canvas-fixtures.py. The output is deterministic, so
re-running it only changes files when this script changes.
"""

import datetime as dt
import hashlib
import json
import pathlib
from zoneinfo import ZoneInfo

BASE = "https://northbrook.instructure.com"
OUT = pathlib.Path(__file__).resolve().parent.parent / "fixtures" / "canvas"
SCHOOL_TZ = ZoneInfo("America/Chicago")
STUDENT_ID = 884213
STUDENT_NAME = "Alex Rivera"
ROOT_ACCOUNT = 1
ACCOUNT = 112

FALL = {"id": 187, "name": "Fall 2026", "start_at": "2026-08-24T05:00:00Z", "end_at": "2026-12-19T05:59:00Z"}
YEAR = {"id": 185, "name": "2026–2027 Academic Year", "start_at": "2026-08-24T05:00:00Z",
        "end_at": "2027-05-16T04:59:00Z"}
SPRING = {"id": 191, "name": "Spring 2027", "start_at": "2027-01-19T06:00:00Z", "end_at": "2027-05-16T04:59:00Z"}


def local(day, hm="23:59"):
    """A school-local wall time as Canvas sends it: UTC with a Z."""
    y, m, d = map(int, day.split("-"))
    h, mi = map(int, hm.split(":"))
    t = dt.datetime(y, m, d, h, mi, tzinfo=SCHOOL_TZ).astimezone(dt.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def shift(iso, **delta):
    t = dt.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%SZ") + dt.timedelta(**delta)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def uuid_for(*parts):
    return hashlib.sha1("/".join(map(str, parts)).encode()).hexdigest()[:40]


def person(uid, name, pronouns=None):
    return {
        "id": uid,
        "anonymous_id": format(uid, "x")[-5:],
        "display_name": name,
        "avatar_image_url": f"{BASE}/images/messages/avatar-50.png",
        "html_url": f"{BASE}/about/{uid}",
        "pronouns": pronouns,
    }


def screenreader(text):
    return f'<span class="screenreader-only">{text}</span>'


def ext_link(href, label):
    # Canvas decorates outside links with an icon and a screen-reader hint.
    return (f'<a class="external" href="{href}" target="_blank" rel="noopener"><span>{label}</span>'
            f'<span class="ui-icon ui-icon-extlink ui-icon-inline" title="Links to an external site."></span>'
            f'{screenreader(" (Links to an external site.)")}</a>')


def page_link(cid, slug, label):
    return (f'<a title="{label}" href="{BASE}/courses/{cid}/pages/{slug}" '
            f'data-api-endpoint="{BASE}/api/v1/courses/{cid}/pages/{slug}" data-api-returntype="Page">{label}</a>')


def assignment_link(cid, aid, label):
    return (f'<a title="{label}" href="{BASE}/courses/{cid}/assignments/{aid}" '
            f'data-api-endpoint="{BASE}/api/v1/courses/{cid}/assignments/{aid}" '
            f'data-api-returntype="Assignment">{label}</a>')


def file_link(cid, fid, name, label=None):
    return (f'<a class="instructure_file_link instructure_scribd_file auto_open" title="{name}" '
            f'href="{BASE}/courses/{cid}/files/{fid}?wrap=1" '
            f'data-api-endpoint="{BASE}/api/v1/courses/{cid}/files/{fid}" '
            f'data-api-returntype="File">{label or name}</a>')


def letter_for(score):
    if score is None:
        return None
    for cut, letter in ((93, "A"), (90, "A-"), (87, "B+"), (83, "B"), (80, "B-"), (77, "C+"), (70, "C"), (60, "D")):
        if score >= cut:
            return letter
    return "F"


# --- courses ---------------------------------------------------------------------------------

class Course:
    def __init__(self, cid, name, code, term, teachers, score, letter, weighted, created, color):
        self.id, self.name, self.code, self.term = cid, name, code, term
        self.teachers, self.score, self.letter = teachers, score, letter
        self.weighted, self.created, self.color = weighted, created, color
        self.groups, self.assignments, self.pages, self.files = [], [], [], []
        self.modules, self.tabs, self.announcements = [], [], []
        self.syllabus_body = None
        self.next_id = None

    def raw(self):
        # Canvas's "final" score counts ungraded work as zero, so it trails the current one.
        final = None if self.score is None else round(self.score * 0.91, 2)
        score_fields = {
            "computed_current_score": self.score,
            "computed_final_score": final,
            "computed_current_grade": self.letter,
            "computed_final_grade": letter_for(final),
            "computed_current_letter_grade": self.letter,
            "computed_final_letter_grade": letter_for(final),
            "unposted_current_score": self.score,
            "unposted_current_grade": self.letter,
            "unposted_final_score": final,
            "unposted_final_grade": letter_for(final),
        }
        return {
            "id": self.id,
            "name": self.name,
            "account_id": ACCOUNT,
            "uuid": uuid_for("course", self.id),
            "start_at": self.term["start_at"],
            "grading_standard_id": None,
            "is_public": False,
            "created_at": self.created,
            "course_code": self.code,
            "default_view": "wiki" if any(p.get("front_page") for p in self.pages) else "modules",
            "root_account_id": ROOT_ACCOUNT,
            "enrollment_term_id": self.term["id"],
            "license": "private",
            "grade_passback_setting": None,
            "end_at": self.term["end_at"],
            "public_syllabus": False,
            "public_syllabus_to_auth": False,
            "storage_quota_mb": 1000,
            "is_public_to_auth_users": False,
            "homeroom_course": False,
            "course_color": self.color,
            "friendly_name": None,
            "apply_assignment_group_weights": self.weighted,
            "calendar": {"ics": f"{BASE}/feeds/calendars/course_{uuid_for('ics', self.id)}.ics"},
            "time_zone": "America/Chicago",
            "blueprint": False,
            "template": False,
            "enrollments": [dict({
                "type": "student",
                "role": "StudentEnrollment",
                "role_id": 3,
                "user_id": STUDENT_ID,
                "enrollment_state": "active",
                "limit_privileges_to_course_section": False,
            }, **score_fields)],
            "hide_final_grades": False,
            "workflow_state": "available",
            "restrict_enrollments_to_course_dates": False,
            "term": {
                "id": self.term["id"],
                "name": self.term["name"],
                "start_at": self.term["start_at"],
                "end_at": self.term["end_at"],
                "created_at": "2026-03-02T16:20:11Z",
                "workflow_state": "active",
                "grading_period_group_id": None,
            },
            "teachers": self.teachers,
        }

    # groups and assignments ----------------------------------------------------------------

    def group(self, gid, name, weight, position):
        self.groups.append({"id": gid, "name": name, "position": position, "group_weight": weight,
                            "sis_source_id": None, "integration_data": {}, "rules": {}})
        return gid

    def assignment(self, aid, name, group, points, due=None, *, types=("online_upload",), state="unsubmitted",
                   score=None, submitted=None, late_seconds=0, deducted=None, lock=None, unlock=None,
                   published=True, description="", rubric=None, quiz_id=None, grading_type="points",
                   position=None, comments=()):
        due_at = local(*due) if isinstance(due, tuple) else (local(due) if due else None)
        lock_at = local(*lock) if isinstance(lock, tuple) else (local(lock) if lock else None)
        unlock_at = local(*unlock) if isinstance(unlock, tuple) else (local(unlock) if unlock else None)
        created = shift(self.term["start_at"], days=-9, hours=3, minutes=aid % 53)
        is_quiz = quiz_id is not None
        html_url = f"{BASE}/courses/{self.id}/assignments/{aid}"
        a = {
            "id": aid,
            "description": description or None,
            "due_at": due_at,
            "unlock_at": unlock_at,
            "lock_at": lock_at,
            "points_possible": points,
            "grading_type": grading_type,
            "assignment_group_id": group,
            "grading_standard_id": None,
            "created_at": created,
            "updated_at": shift(created, days=4),
            "peer_reviews": False,
            "automatic_peer_reviews": False,
            "position": position or (len([x for x in self.assignments if x["assignment_group_id"] == group]) + 1),
            "grade_group_students_individually": False,
            "anonymous_peer_reviews": False,
            "group_category_id": None,
            "post_to_sis": False,
            "moderated_grading": False,
            "omit_from_final_grade": False,
            "intra_group_peer_reviews": False,
            "anonymous_instructor_annotations": False,
            "anonymous_grading": False,
            "graders_anonymous_to_graders": False,
            "grader_count": 0,
            "grader_comments_visible_to_graders": True,
            "final_grader_id": None,
            "grader_names_visible_to_final_grader": True,
            "allowed_attempts": -1,
            "annotatable_attachment_id": None,
            "hide_in_gradebook": False,
            "secure_params": "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9." + uuid_for("sp", aid)[:24],
            "lti_context_id": uuid_for("lti", aid)[:36],
            "course_id": self.id,
            "name": name,
            "submission_types": list(types),
            "has_submitted_submissions": True,
            "due_date_required": False,
            "max_name_length": 255,
            "in_closed_grading_period": False,
            "graded_submissions_exist": state in ("graded", "late", "excused"),
            "is_quiz_assignment": is_quiz,
            "can_duplicate": not is_quiz,
            "original_course_id": None,
            "original_assignment_id": None,
            "original_lti_resource_link_id": None,
            "original_assignment_name": None,
            "original_quiz_id": None,
            "workflow_state": "published" if published else "unpublished",
            "important_dates": False,
            "muted": False,
            "html_url": html_url,
            "has_overrides": False,
            "needs_grading_count": 0,
            "sis_assignment_id": None,
            "integration_id": None,
            "integration_data": {},
            "published": published,
            "unpublishable": False,
            "only_visible_to_overrides": False,
            "locked_for_user": False,
            "submissions_download_url": f"{html_url}/submissions?zip=1",
            "post_manually": False,
            "anonymize_students": False,
            "require_lockdown_browser": False,
            "restrict_quantitative_data": False,
        }
        if "online_upload" in types:
            a["allowed_extensions"] = ["pdf", "docx", "doc"]
        if is_quiz:
            a["quiz_id"] = quiz_id
            a["anonymous_submissions"] = False
        if rubric:
            a["rubric_settings"] = {"id": aid + 500000, "title": f"{name} Rubric",
                                    "points_possible": sum(r[1] for r in rubric),
                                    "free_form_criterion_comments": False,
                                    "hide_score_total": False, "hide_points": False}
            a["use_rubric_for_grading"] = True
            a["free_form_criterion_comments"] = False
            a["rubric"] = [self._criterion(aid, i, desc, pts, long)
                           for i, (desc, pts, long) in enumerate(rubric)]
        a["submission"] = self._submission(a, state, score, submitted, late_seconds, deducted)
        a["_comments"] = list(comments)
        self.assignments.append(a)
        return a

    @staticmethod
    def _criterion(aid, i, desc, pts, long):
        cid = f"_{aid % 10000}{i}"
        steps = [("Exemplary", 1.0), ("Proficient", 0.8), ("Developing", 0.6), ("Beginning", 0.3), ("Missing", 0.0)]
        return {
            "id": cid,
            "points": pts,
            "description": desc,
            "long_description": long,
            "criterion_use_range": False,
            "ratings": [{"id": f"{cid}_{j}", "points": round(pts * f, 1), "description": label,
                         "long_description": ""} for j, (label, f) in enumerate(steps)],
        }

    def _submission(self, a, state, score, submitted, late_seconds, deducted):
        sid = a["id"] + 70000000
        due = a["due_at"]
        online = not set(a["submission_types"]) & {"none", "on_paper", "not_graded"}
        handed_in = state in ("graded", "late", "submitted") and online
        submitted_at = None
        if handed_in:
            if submitted:
                submitted_at = local(*submitted) if isinstance(submitted, tuple) else submitted
            elif due:
                submitted_at = shift(due, seconds=late_seconds) if late_seconds else shift(due, hours=-3, minutes=-17)
            else:
                submitted_at = "2026-10-02T19:44:10Z"
        graded = score is not None and state in ("graded", "late", "paper")
        graded_at = None
        if graded:
            graded_at = shift(submitted_at or due or "2026-10-05T15:00:00Z", days=4, hours=2)
        missing = state == "missing"
        late = state == "late"
        sub_type = None
        if handed_in:
            sub_type = {"online_quiz": "online_quiz", "online_text_entry": "online_text_entry",
                        "discussion_topic": "discussion_topic", "external_tool": "basic_lti_launch"}.get(
                a["submission_types"][0], "online_upload")
        entered = None if score is None else round(score + (deducted or 0), 2)
        grade = None
        if state == "excused":
            grade = None
        elif score is not None:
            grade = str(int(score)) if float(score).is_integer() else str(score)
        return {
            "id": sid,
            "body": None,
            "url": None,
            "grade": grade,
            "score": score,
            "submitted_at": submitted_at,
            "assignment_id": a["id"],
            "user_id": STUDENT_ID,
            "submission_type": sub_type,
            "workflow_state": "graded" if graded or state == "excused" else (
                "submitted" if handed_in else "unsubmitted"),
            "grade_matches_current_submission": True,
            "graded_at": graded_at,
            "grader_id": self.teachers[0]["id"] if graded else None,
            "attempt": 1 if handed_in else None,
            "cached_due_date": due,
            "excused": state == "excused",
            "late_policy_status": "missing" if missing else ("late" if late else None),
            "points_deducted": deducted if late else None,
            "grading_period_id": None,
            "extra_attempts": None,
            "posted_at": graded_at,
            "redo_request": False,
            "sticker": None,
            "late": late,
            "missing": missing,
            "seconds_late": late_seconds if late else 0,
            "entered_grade": None if entered is None else (str(int(entered)) if float(entered).is_integer() else str(entered)),
            "entered_score": entered,
            "preview_url": f"{BASE}/courses/{self.id}/assignments/{a['id']}/submissions/{STUDENT_ID}?preview=1&version=1",
        }

    # content ---------------------------------------------------------------------------------

    def page(self, pid, slug, title, body, *, front=False, updated="2026-08-20T15:02:44Z", published=True):
        self.pages.append({
            "page_id": pid,
            "url": slug,
            "title": title,
            "created_at": shift(updated, days=-6),
            "updated_at": updated,
            "hide_from_students": False,
            "editing_roles": "teachers",
            "last_edited_by": self.teachers[0],
            "body": body,
            "published": published,
            "publish_at": None,
            "front_page": front,
            "locked_for_user": False,
            "html_url": f"{BASE}/courses/{self.id}/pages/{slug}",
        })

    def file(self, fid, name, ctype, size, folder, created="2026-08-19T18:31:07Z"):
        mime = {"application/pdf": "pdf", "text/plain": "text", "text/markdown": "text",
                "image/png": "image", "image/jpeg": "image",
                "application/vnd.openxmlformats-officedocument.wordprocessingml.document": "doc",
                "application/vnd.openxmlformats-officedocument.presentationml.presentation": "ppt",
                "video/mp4": "video"}.get(ctype, "file")
        self.files.append({
            "id": fid,
            "uuid": uuid_for("file", fid),
            "folder_id": folder,
            "display_name": name,
            "filename": name.replace(" ", "+"),
            "upload_status": "success",
            "content-type": ctype,
            "url": f"{BASE}/files/{fid}/download?download_frd=1&verifier={uuid_for('verifier', fid)}",
            "size": size,
            "created_at": created,
            "updated_at": created,
            "unlock_at": None,
            "locked": False,
            "hidden": False,
            "lock_at": None,
            "hidden_for_user": False,
            "thumbnail_url": None,
            "modified_at": created,
            "mime_class": mime,
            "media_entry_id": None,
            "category": "uncategorized",
            "locked_for_user": False,
            "visibility_level": "inherit",
        })
        return fid

    def module(self, mid, name, position, items, unlock=None):
        built = []
        for pos, (iid, kind, title, ref) in enumerate(items, start=1):
            item = {
                "id": iid,
                "title": title,
                "position": pos,
                "indent": 0 if kind == "SubHeader" else 1,
                "quiz_lti": False,
                "type": kind,
                "module_id": mid,
                "published": True,
            }
            if kind != "SubHeader":
                item["html_url"] = f"{BASE}/courses/{self.id}/modules/items/{iid}"
            if kind == "Page":
                item["page_url"] = ref
                item["url"] = f"{BASE}/api/v1/courses/{self.id}/pages/{ref}"
                item["content_id"] = next(p["page_id"] for p in self.pages if p["url"] == ref)
                item["completion_requirement"] = {"type": "must_view", "completed": True}
            elif kind in ("File", "Assignment", "Quiz", "Discussion"):
                item["content_id"] = ref
                api = {"File": "files", "Assignment": "assignments", "Quiz": "quizzes",
                       "Discussion": "discussion_topics"}[kind]
                item["url"] = f"{BASE}/api/v1/courses/{self.id}/{api}/{ref}"
                if kind == "Assignment":
                    item["completion_requirement"] = {"type": "must_submit", "completed": False}
            elif kind == "ExternalUrl":
                item["external_url"] = ref
                item["new_tab"] = True
                item["content_id"] = 0
            built.append(item)
        self.modules.append({
            "id": mid,
            "name": name,
            "position": position,
            "unlock_at": local(unlock, "00:00") if unlock else None,
            "require_sequential_progress": False,
            "requirement_type": "all",
            "publish_final_grade": False,
            "prerequisite_module_ids": [],
            "published": True,
            "items_count": len(built),
            "items_url": f"{BASE}/api/v1/courses/{self.id}/modules/{mid}/items",
            "state": "started" if position > 1 else "completed",
            "completed_at": None,
            "items": built,
        })

    def standard_tabs(self, *, hidden=(), extra=()):
        tabs = [("home", "Home"), ("announcements", "Announcements"), ("assignments", "Assignments"),
                ("discussions", "Discussions"), ("grades", "Grades"), ("people", "People"),
                ("pages", "Pages"), ("files", "Files"), ("syllabus", "Syllabus"),
                ("modules", "Modules"), ("collaborations", "Collaborations")]
        paths = {"home": "", "grades": "/grades", "people": "/users", "syllabus": "/assignments/syllabus",
                 "pages": "/wiki", "discussions": "/discussion_topics"}
        out = []
        for pos, (tid, label) in enumerate(tabs, start=1):
            rel = f"/courses/{self.id}" + paths.get(tid, f"/{tid}")
            tab = {"id": tid, "html_url": rel, "full_url": BASE + rel, "position": pos,
                   "visibility": "public", "label": label, "type": "internal"}
            if tid in hidden:
                tab["hidden"] = True
                tab["visibility"] = "admins"
            out.append(tab)
        for tool_id, label in extra:
            rel = f"/courses/{self.id}/external_tools/{tool_id}"
            out.append({"id": f"context_external_tool_{tool_id}", "html_url": rel, "full_url": BASE + rel,
                        "position": len(out) + 1, "visibility": "public", "label": label, "type": "external",
                        "url": f"{BASE}/api/v1/courses/{self.id}/external_tools/sessionless_launch?id={tool_id}&launch_type=course_navigation"})
        self.tabs = out

    def announce(self, tid, title, message, posted, author=None, created=None):
        author = author or self.teachers[0]
        self.announcements.append({
            "id": tid,
            "title": title,
            "last_reply_at": posted,
            "created_at": created or posted,
            "delayed_post_at": None,
            "posted_at": posted,
            "assignment_id": None,
            "root_topic_id": None,
            "position": None,
            "podcast_has_student_posts": False,
            "discussion_type": "side_comment",
            "lock_at": None,
            "allow_rating": False,
            "only_graders_can_rate": False,
            "sort_by_rating": False,
            "is_section_specific": False,
            "anonymous_state": None,
            "user_name": author["display_name"],
            "discussion_subentry_count": 0,
            "permissions": {"attach": False, "update": False, "reply": True, "delete": False},
            "require_initial_post": None,
            "user_can_see_posts": True,
            "podcast_url": None,
            "read_state": "read",
            "unread_count": 0,
            "subscribed": False,
            "attachments": [],
            "published": True,
            "can_unpublish": False,
            "locked": True,
            "can_lock": False,
            "comments_disabled": True,
            "author": author,
            "html_url": f"{BASE}/courses/{self.id}/discussion_topics/{tid}",
            "url": f"{BASE}/courses/{self.id}/discussion_topics/{tid}",
            "pinned": False,
            "group_category_id": None,
            "can_group": True,
            "topic_children": [],
            "group_topic_children": [],
            "locked_for_user": False,
            "message": message,
            "todo_date": None,
            "is_announcement": True,
        })

    # output ----------------------------------------------------------------------------------

    def submissions(self):
        out = []
        for a in self.assignments:
            if not a["published"]:
                continue
            sub = dict(a["submission"])
            sub.pop("preview_url", None)
            sub["submission_comments"] = [{
                "id": a["id"] * 10 + i,
                "author_id": author["id"],
                "author_name": author["display_name"],
                "comment": text,
                "created_at": shift(sub["graded_at"] or a["due_at"] or "2026-10-01T15:00:00Z", hours=1 + i),
                "edited_at": None,
                "media_comment": None,
                "author": author,
            } for i, (author, text) in enumerate(self._comment_authors(a["_comments"]))]
            out.append(sub)
        return out

    def _comment_authors(self, comments):
        for c in comments:
            if isinstance(c, tuple):
                yield c
            else:
                yield (self.teachers[0], c)

    def clean_assignments(self):
        out = []
        for a in self.assignments:
            a = {k: v for k, v in a.items() if k != "_comments"}
            out.append(a)
        return out

    def groups_listing(self):
        # The groups as Canvas lists them without their assignments inline: the app reads only a
        # group's id, name and weight, and the assignments are in their own file. (The fake Canvas
        # serves this file for the live read too.)
        return [dict(g) for g in self.groups]

    def syllabus_course(self):
        raw = self.raw()
        for k in ("enrollments", "term", "teachers"):
            raw.pop(k, None)
        raw["syllabus_body"] = self.syllabus_body
        return raw


def write(name, data):
    (OUT / name).write_text(json.dumps(data, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")


# --- the teachers ------------------------------------------------------------------------------

OKAFOR = person(30117, "Maya Okafor", "she/her")
REYES = person(30254, "Daniel Reyes", "he/him")
RAMAN = person(30388, "Priya Raman", "she/her")
BECKER = person(30391, "Thomas Becker")
VASQUEZ = person(30402, "Elena Vasquez", "she/her")
TRAN = person(30519, "Kevin Tran")
WRITING_TA = person(30677, "Jamie Collins (TA)", "they/them")

LATE_POLICY_BIO = ("Late lab reports lose 10% of the points possible for each day (or part of a day) "
                   "they are late, up to five days.")


def bio():
    c = Course(41021, "BIO 201: Cell Biology", "BIO-201-02", FALL, [OKAFOR], 84.62, "B", True,
               "2026-05-04T14:11:09Z", "#2E7D32")
    labs = c.group(110211, "Lab Reports", 30.0, 1)
    quizzes = c.group(110212, "Quizzes", 20.0, 2)
    exams = c.group(110213, "Exams", 40.0, 3)
    part = c.group(110214, "Participation", 10.0, 4)
    rubric = [
        ("Hypothesis and background", 4, "States a testable hypothesis and cites at least two sources."),
        ("Methods", 4, "Another student could repeat the procedure from your description."),
        ("Results: figures and tables", 6, "Labelled axes, units, captions; data support the claims."),
        ("Discussion", 4, "Interprets results, names sources of error, connects to lecture concepts."),
        ("Formatting and citations", 2, "CSE name-year style; under 6 pages."),
    ]

    def lab(n, aid, title, due, **kw):
        desc = (f"<p>Write up <strong>Lab {n}: {title}</strong> using the "
                f"{page_link(c.id, 'lab-report-guide', 'Lab Report Guide')}. Upload one PDF.</p>"
                f"<p>{LATE_POLICY_BIO}</p>")
        return c.assignment(aid, f"Lab {n}: {title}", labs, 20, due, description=desc, rubric=rubric, **kw)

    lab(1, 3301101, "Microscopy and Cell Size", "2026-09-04", state="graded", score=18,
        comments=["Nice scale bars. Your cell-size estimate needs the field-of-view calculation shown."])
    lab(2, 3301102, "Osmosis in Potato Cores", "2026-09-18", state="late", score=15, late_seconds=33780,
        deducted=2.0, comments=["Good graph. −2 for the late penalty (1 day)."])
    lab(3, 3301103, "Enzyme Kinetics", "2026-10-02", state="graded", score=19)
    lab(4, 3301104, "Cellular Respiration in Yeast", "2026-10-23", state="graded", score=17,
        comments=["The discussion confuses fermentation with anaerobic respiration — see ch. 9."])
    lab(5, 3301105, "Photosynthetic Pigment Chromatography", "2026-11-13", state="missing",
        lock=("2026-11-18", "23:59"))
    lab(6, 3301106, "Mitosis in Onion Root Tips", "2026-12-04", state="submitted")
    c.assignment(3301107, "Final Lab Report: DNA Extraction from Strawberries", labs, 40, "2026-12-17",
                 lock=("2026-12-19", "23:59"), rubric=[(d, p * 2, l) for d, p, l in rubric],
                 description=(f"<p>Full-length report on the strawberry DNA extraction. Follow the "
                              f"{page_link(c.id, 'lab-report-guide', 'Lab Report Guide')} and the rubric below; "
                              f"this report counts double.</p><p>Submissions close Saturday at midnight. "
                              f"{LATE_POLICY_BIO}</p>"))
    c.assignment(3301108, "Lab 8: Bonus Lab — Gel Electrophoresis (draft)", labs, 20, "2026-12-18",
                 published=False, description="<p>Draft, not yet released.</p>")

    def quiz(n, aid, qid, title, due, **kw):
        return c.assignment(aid, f"Quiz {n}: {title}", quizzes, 10, due, types=("online_quiz",), quiz_id=qid,
                            description=f"<p>Ten questions, 20 minutes, one attempt. Covers {title.lower()}.</p>",
                            **kw)

    quiz(1, 3301201, 88101, "Macromolecules", "2026-09-11", state="graded", score=9)
    quiz(2, 3301202, 88102, "Membranes and Transport", "2026-10-09", state="graded", score=7)
    quiz(3, 3301203, 88103, "Cell Signaling", "2026-11-06", state="excused",
         comments=["Excused for the away game — your other quizzes count more."])
    quiz(4, 3301204, 88104, "The Cell Cycle", "2026-12-08", state="graded", score=8)

    c.assignment(3301301, "Midterm Exam", exams, 100, ("2026-10-16", "10:50"), types=("on_paper",),
                 state="paper", score=81, description="<p>In class, closed book. Bring a #2 pencil.</p>",
                 comments=["Strong on transport, review the electron transport chain before the final."])
    c.assignment(3301302, "Final Exam (cumulative)", exams, 150, ("2026-12-16", "10:30"), types=("on_paper",),
                 description="<p>Wednesday Dec 16, 8:00–10:30 am in Harlan Hall 104. Cumulative, "
                             "with extra weight on chapters 12–16.</p>")
    c.assignment(3301401, "Participation (clicker questions)", part, 50, None, types=("none",), state="paper",
                 score=46, description="<p>Answer the in-class clicker questions; the lowest three days are "
                                       "dropped.</p>")

    c.syllabus_body = (
        "<h2>BIO 201: Cell Biology — Fall 2026</h2>"
        "<p><strong>Instructor:</strong> Dr. Maya Okafor (she/her) · Harlan Hall 318 · office hours Tue/Thu "
        "1:00–2:30 pm or by appointment.</p>"
        "<p><strong>Meetings:</strong> MWF 9:00–9:50 am, Harlan Hall 104; lab sections meet Tuesdays.</p>"
        "<h3>Textbook</h3><p>Alberts et al., <em>Essential Cell Biology</em>, 6th ed. (Norton).</p>"
        "<h3>Grading</h3><table><thead><tr><th>Category</th><th>Weight</th></tr></thead><tbody>"
        "<tr><td>Lab reports</td><td>30%</td></tr><tr><td>Quizzes</td><td>20%</td></tr>"
        "<tr><td>Exams (midterm and cumulative final)</td><td>40%</td></tr>"
        "<tr><td>Participation</td><td>10%</td></tr></tbody></table>"
        "<p>Letter grades: A 93+, A− 90–92.99, B+ 87–89.99, B 83–86.99, B− 80–82.99, C+ 77–79.99, C 70–76.99, "
        "D 60–69.99, F below 60.</p>"
        f"<h3>Late work</h3><p>{LATE_POLICY_BIO} Quizzes cannot be made up without an excused absence.</p>"
        "<h3>Academic integrity</h3><p>Lab partners share data, but every report is written on your own.</p>"
        f"<p>Lab writing help: {page_link(c.id, 'lab-report-guide', 'Lab Report Guide')}.</p>"
    )
    c.page(460101, "welcome-to-bio-201", "Welcome to BIO 201",
           "<h2>Welcome!</h2><p>Start with the Syllabus, then the "
           f"{page_link(c.id, 'lab-report-guide', 'Lab Report Guide')}. Lab sections begin in week 2.</p>"
           f"<p>Weekly reading and the lecture slides are in Modules.</p>", front=True)
    c.page(460102, "lab-report-guide", "Lab Report Guide",
           "<h2>How to write a lab report</h2><ol><li>Title and abstract (150 words)</li>"
           "<li>Introduction with a testable hypothesis</li><li>Methods in past tense</li>"
           "<li>Results with numbered figures</li><li>Discussion</li><li>References (CSE name-year)</li></ol>"
           f"<p>See an annotated example: {file_link(c.id, 5510003, 'Sample-Lab-Report.pdf')}.</p>"
           f"<p>Back to {page_link(c.id, 'welcome-to-bio-201', 'the course home page')}.</p>")
    c.page(460103, "lab-6-prep-mitosis", "Lab 6 Prep: Mitosis",
           "<p>Watch before lab:</p>"
           '<p><iframe title="Mitosis: Splitting Up is Complicated" width="560" height="315" '
           'src="https://www.youtube.com/embed/f-ldPgEfAHI?feature=oembed" allowfullscreen></iframe></p>'
           f"<p>If the video does not load: {ext_link('https://www.youtube.com/watch?v=f-ldPgEfAHI', 'Mitosis on YouTube')}.</p>"
           f"<p>Then complete the pre-lab questions in {assignment_link(c.id, 3301106, 'Lab 6')}.</p>")
    c.page(460104, "final-exam-review", "Final Exam Review",
           "<p>The final is cumulative. Review session: Monday Dec 14, 6 pm, Harlan 104.</p>"
           "<ul><li>Membrane transport (ch. 12)</li><li>Respiration and photosynthesis (ch. 14)</li>"
           "<li>Cell cycle and mitosis (ch. 18)</li></ul>"
           f"<p>Practice questions: {file_link(c.id, 5510005, 'Final-Review-Questions.pdf')}.</p>",
           updated="2026-12-07T21:14:09Z")

    c.file(5510001, "BIO201-Syllabus-Fall2026.pdf", "application/pdf", 184233, 72001)
    c.file(5510002, "Lecture 01 - Cells and Microscopy.pptx",
           "application/vnd.openxmlformats-officedocument.presentationml.presentation", 6621874, 72002)
    c.file(5510003, "Sample-Lab-Report.pdf", "application/pdf", 402117, 72001)
    c.file(5510004, "onion-root-tip-400x.png", "image/png", 1893302, 72003)
    c.file(5510005, "Final-Review-Questions.pdf", "application/pdf", 96540, 72001, created="2026-12-07T20:55:41Z")
    c.file(5510006, "Lab Safety Video.mp4", "video/mp4", 48123900, 72003)

    c.module(660101, "Start Here", 1, [
        (770101, "SubHeader", "Course information", None),
        (770102, "Page", "Welcome to BIO 201", "welcome-to-bio-201"),
        (770103, "File", "BIO201-Syllabus-Fall2026.pdf", 5510001),
        (770104, "Page", "Lab Report Guide", "lab-report-guide"),
    ])
    c.module(660102, "Unit 1: Chemistry of Life and Membranes", 2, [
        (770111, "File", "Lecture 01 - Cells and Microscopy.pptx", 5510002),
        (770112, "Assignment", "Lab 1: Microscopy and Cell Size", 3301101),
        (770113, "Quiz", "Quiz 1: Macromolecules", 88101),
        (770114, "Assignment", "Lab 2: Osmosis in Potato Cores", 3301102),
        (770115, "ExternalUrl", "Membrane transport animation (McGraw Hill)",
         "https://highered.mheducation.com/sites/0072495855/student_view0/chapter2/animation__how_diffusion_works.html"),
    ])
    c.module(660103, "Unit 3: The Cell Cycle", 3, [
        (770121, "SubHeader", "Before lab", None),
        (770122, "Page", "Lab 6 Prep: Mitosis", "lab-6-prep-mitosis"),
        (770123, "File", "onion-root-tip-400x.png", 5510004),
        (770124, "SubHeader", "Assignments", None),
        (770125, "Assignment", "Lab 6: Mitosis in Onion Root Tips", 3301106),
        (770126, "Quiz", "Quiz 4: The Cell Cycle", 88104),
    ])
    c.module(660104, "Finals Week", 4, [
        (770131, "Page", "Final Exam Review", "final-exam-review"),
        (770132, "File", "Final-Review-Questions.pdf", 5510005),
        (770133, "Assignment", "Final Lab Report: DNA Extraction from Strawberries", 3301107),
    ])
    c.module(660105, "Optional Enrichment", 5, [])
    c.standard_tabs(hidden=("collaborations",))

    c.announce(990101, "Final exam room and review session",
               "<p>Hi all — the final is <strong>Wednesday Dec 16, 8:00–10:30 am</strong> in Harlan 104 (our "
               "usual room). Review session Monday at 6 pm. The "
               f"{page_link(c.id, 'final-exam-review', 'Final Exam Review')} page has the topic list.</p>",
               "2026-12-07T21:20:00Z")
    c.announce(990102, "Lab 5 deadline reminder",
               "<p>Lab 5 reports were due Friday; the submission window closes Wednesday. After that the "
               "late penalty caps at 50%.</p>", "2026-11-15T17:02:31Z")
    c.announce(990103, "Welcome to Cell Biology!",
               "<p>Welcome! Please read the syllabus and bring your lab notebook to Tuesday's section.</p>",
               None, created="2026-08-21T13:00:00Z")
    return c


def engl():
    c = Course(41022, "ENGL 110: College Writing II", "ENGL-110-14", FALL, [REYES], 91.3, "A-", False,
               "2026-05-04T14:12:50Z", "#6A1B9A")
    # Weighting is off in this class (graded by total points), yet Canvas still reports the weights
    # the teacher set before turning it off.
    rr = c.group(110221, "Reading Responses", 20.0, 1)
    essays = c.group(110222, "Essays", 60.0, 2)
    work = c.group(110223, "Workshops and In-Class Writing", 20.0, 3)
    essay_rubric = [
        ("Thesis and argument", 30, "A clear, arguable claim that the whole essay develops."),
        ("Evidence and analysis", 30, "Sources are integrated, cited, and explained rather than dropped in."),
        ("Organization", 20, "Paragraphs follow a logic the reader can see; transitions do work."),
        ("Style and mechanics", 10, "Sentences are clear and varied; few errors."),
        ("MLA format", 10, "Works Cited and in-text citations follow MLA 9."),
    ]
    responses = [
        (3302101, "Reading Response 1: “Superman and Me”", "2026-09-01", dict(state="graded", score=10)),
        (3302102, "Reading Response 2: “Mother Tongue”", "2026-09-15", dict(state="graded", score=9)),
        (3302103, "Reading Response 3: “The Case for Reparations”", "2026-10-06",
         dict(state="late", score=8, late_seconds=97320, deducted=1.0,
              comments=["Thoughtful, but two days late (−1)."])),
        (3302104, "Reading Response 4: “Letter from Birmingham Jail”", "2026-10-20", dict(state="graded", score=10)),
        (3302105, "Reading Response 5: “Is Google Making Us Stupid?”", "2026-11-17", dict(state="missing")),
        (3302106, "Reading Response 6: “Politics and the English Language”", "2026-12-15", dict()),
    ]
    for aid, name, due, kw in responses:
        c.assignment(aid, name, rr, 10, due, types=("online_text_entry",),
                     description="<p>300–400 words. Quote the text at least once and respond to one classmate's "
                                 "idea from class.</p><p>Late responses lose 5% of the points per day.</p>", **kw)
    c.assignment(3302201, "Essay 1: Literacy Narrative", essays, 100, "2026-09-25",
                 types=("online_upload",), state="graded", score=92, rubric=essay_rubric,
                 description="<p>Tell the story of how you became the reader or writer you are (1,200–1,500 "
                             f"words). See {page_link(c.id, 'essay-1-literacy-narrative', 'the full prompt')}.</p>",
                 comments=["Vivid opening scene. Push the reflection in the last section further.",
                           (WRITING_TA, "Check MLA headers — page numbers go top right.")])
    c.assignment(3302202, "Essay 2: Rhetorical Analysis", essays, 100, "2026-10-30",
                 types=("online_upload",), state="graded", score=88, rubric=essay_rubric,
                 description="<p>Analyse how one op-ed persuades its audience (1,500 words).</p>",
                 comments=["Your analysis of ethos is sharp; the conclusion summarises instead of arguing."])
    c.assignment(3302203, "Annotated Bibliography", essays, 50, "2026-11-13", types=("online_upload",),
                 state="graded", score=45,
                 description="<p>Eight sources for Essay 3, at least four peer-reviewed, each with a 100-word "
                             "annotation. Use the library's "
                             f"{ext_link('https://libguides.northbrook.edu/engl110', 'ENGL 110 research guide')}.</p>")
    c.assignment(3302204, "Essay 3: Researched Argument (final draft)", essays, 150, "2026-12-18",
                 types=("online_upload",), rubric=essay_rubric, lock=("2026-12-20", "23:59"),
                 description="<p>2,500–3,000 words arguing a position on a debate in your field, with at least "
                             "six sources from your Annotated Bibliography. Submit through Turnitin.</p>"
                             f"<p>Read {page_link(c.id, 'essay-3-researched-argument', 'the assignment sheet')} "
                             f"and revisit {assignment_link(c.id, 3302203, 'your Annotated Bibliography')}.</p>")
    c.assignment(3302301, "Workshop: Peer Review of Essay 3 Draft", work, 20, "2026-11-20",
                 types=("online_upload",), state="graded", score=20,
                 description="<p>Upload your full draft and bring two printed copies.</p>")
    c.assignment(3302302, "In-Class Timed Writing", work, 25, ("2026-10-07", "11:00"), types=("on_paper",),
                 state="paper", score=21, description="<p>50 minutes, handwritten, in class.</p>")
    c.assignment(3302303, "Writing Center Visit", work, 10, None, types=("online_upload",),
                 description="<p>Visit the Writing Center any time this term and upload the visit "
                             "confirmation email as a PDF.</p>")
    c.assignment(3302304, "Essay 4: Optional Revision", essays, 0, "2026-12-18", published=False,
                 description="<p>Not released.</p>")

    # Canvas's own syllabus is a one-line stub; the real syllabus lives on the front page.
    c.syllabus_body = (f"<p>Our syllabus is on the {page_link(c.id, 'course-syllabus-and-policies', 'course home page')}"
                       f" ({file_link(c.id, 5520001, 'ENGL110-Syllabus-Fall2026.pdf', 'PDF copy')}).</p>")
    c.page(460201, "course-syllabus-and-policies", "Course Syllabus and Policies",
           "<h2>ENGL 110: College Writing II — Fall 2026</h2>"
           "<p><strong>Instructor:</strong> Professor Daniel Reyes · Morrow Hall 212 · office hours Mon/Wed "
           "2:00–3:30 pm and by appointment on Zoom. Email replies within one business day.</p>"
           "<p><strong>Writing TA:</strong> Jamie Collins (they/them), Writing Center, Thursdays 10–12.</p>"
           "<h3>Course goals</h3><p>This course builds on ENGL 109 and teaches research-based argument: finding "
           "and evaluating sources, entering a scholarly conversation, and revising for a real audience.</p>"
           "<h3>Required texts</h3><ul><li><em>They Say / I Say</em>, 5th ed.</li><li>Course readings on Canvas"
           "</li></ul>"
           "<h3>Grading</h3><p>Grades are based on total points:</p><ul>"
           "<li>Reading responses: 6 × 10 points</li><li>Essays 1 and 2: 100 points each</li>"
           "<li>Annotated bibliography: 50 points</li><li>Essay 3: 150 points</li>"
           "<li>Workshops and in-class writing: 55 points</li></ul>"
           "<p>A 93–100, A− 90–92, B+ 87–89, B 83–86, B− 80–82, C+ 77–79, C 73–76, C− 70–72, D 60–69, F below 60.</p>"
           "<h3>Late work</h3><p>Reading responses lose 5% of their points per day late. Essays lose 10% per "
           "day, and are not accepted more than five days late without an extension. Ask for an extension "
           "before the deadline — I say yes more often than you think.</p>"
           "<h3>Attendance</h3><p>More than four unexcused absences lowers the final grade by a third of a "
           "letter per absence.</p>"
           "<h3>AI tools</h3><p>You may use AI tools to brainstorm or check grammar; say so in a note at the "
           "end of the essay. Text written by a tool and submitted as yours is plagiarism.</p>"
           f"<p>Assignment sheets: {page_link(c.id, 'essay-1-literacy-narrative', 'Essay 1')}, "
           f"{page_link(c.id, 'essay-3-researched-argument', 'Essay 3')}.</p>",
           front=True, updated="2026-08-22T19:40:05Z")
    c.page(460202, "essay-1-literacy-narrative", "Essay 1: Literacy Narrative",
           "<p>Tell the story of a moment that shaped you as a reader or writer. 1,200–1,500 words, MLA.</p>"
           f"<p>Submit in {assignment_link(c.id, 3302201, 'Essay 1')}. Questions? See "
           f"{page_link(c.id, 'course-syllabus-and-policies', 'the syllabus')}.</p>")
    c.page(460203, "essay-3-researched-argument", "Essay 3: Researched Argument",
           "<p>Pick a debate in your intended major and argue a position. 2,500–3,000 words, at least six "
           "sources, four of them peer-reviewed.</p>"
           "<ol><li>Proposal (in class, Nov 3)</li><li>Annotated bibliography (Nov 13)</li>"
           "<li>Full draft for peer review (Nov 20)</li><li>Final draft (Dec 18)</li></ol>"
           f"<p>Submit the final in {assignment_link(c.id, 3302204, 'Essay 3: Researched Argument (final draft)')}."
           " Watch the short talk on counter-arguments: "
           f"{ext_link('https://youtu.be/Jwg5U3aDPwA', 'Handling counter-arguments (6 min)')}.</p>",
           updated="2026-10-28T16:12:44Z")
    c.page(460204, "peer-review-checklist", "Peer Review Checklist",
           "<ul><li>Underline the thesis. Is it arguable?</li><li>Mark each source: is it explained?</li>"
           "<li>Where did you get lost?</li></ul>", published=True)

    c.file(5520001, "ENGL110-Syllabus-Fall2026.pdf", "application/pdf", 211904, 72101)
    c.file(5520002, "Reparations-Coates-Atlantic.pdf", "application/pdf", 1320554, 72102)
    c.file(5520003, "MLA9-Quick-Guide.pdf", "application/pdf", 88112, 72101)
    c.file(5520004, "Essay3-Assignment-Sheet.docx",
           "application/vnd.openxmlformats-officedocument.wordprocessingml.document", 31877, 72101)
    c.file(5520005, "peer-review-notes.txt", "text/plain", 2210, 72101)
    # A scanned course reader, far over the size the app downloads: it stays a link.
    c.file(5520006, "ENGL110-Course-Reader-Fall2026.pdf", "application/pdf", 23817216, 72102)

    c.module(660201, "Course Information", 1, [
        (770201, "Page", "Course Syllabus and Policies", "course-syllabus-and-policies"),
        (770202, "File", "ENGL110-Syllabus-Fall2026.pdf", 5520001),
        (770203, "File", "MLA9-Quick-Guide.pdf", 5520003),
    ])
    c.module(660202, "Unit 1: Literacy and Identity", 2, [
        (770211, "Page", "Essay 1: Literacy Narrative", "essay-1-literacy-narrative"),
        (770212, "Assignment", "Reading Response 1: “Superman and Me”", 3302101),
        (770213, "Assignment", "Essay 1: Literacy Narrative", 3302201),
    ])
    c.module(660203, "Unit 3: Entering the Conversation", 3, [
        (770221, "SubHeader", "Readings", None),
        (770222, "File", "Reparations-Coates-Atlantic.pdf", 5520002),
        (770223, "ExternalUrl", "Nicholas Carr, “Is Google Making Us Stupid?” (The Atlantic)",
         "https://www.theatlantic.com/magazine/archive/2008/07/is-google-making-us-stupid/306868/"),
        (770224, "SubHeader", "Essay 3", None),
        (770225, "Page", "Essay 3: Researched Argument", "essay-3-researched-argument"),
        (770226, "File", "Essay3-Assignment-Sheet.docx", 5520004),
        (770227, "Page", "Peer Review Checklist", "peer-review-checklist"),
        (770228, "Assignment", "Essay 3: Researched Argument (final draft)", 3302204),
    ])
    c.standard_tabs()

    c.announce(990201, "Essay 3 — extension policy for finals week",
               "<p>Essay 3 is due <strong>Friday, December 18</strong>. If you have three finals in 24 hours, "
               "email me for a 48-hour extension before Thursday.</p>", "2026-12-09T15:45:00Z")
    c.announce(990202, "No class Wednesday (Thanksgiving)", "<p>Enjoy the break — no reading response due.</p>",
               "2026-11-23T14:00:12Z")
    return c


def math():
    c = Course(41023, "MATH 221: Calculus II", "MATH-221-03", FALL, [RAMAN, BECKER], 78.2, "C+", True,
               "2026-05-05T09:31:40Z", "#1565C0")
    hw = c.group(110231, "Homework", 25.0, 1)
    qz = c.group(110232, "Quizzes", 15.0, 2)
    ex = c.group(110233, "Exams", 60.0, 3)
    topics = ["Integration by Parts", "Trigonometric Integrals", "Trigonometric Substitution",
              "Partial Fractions", "Improper Integrals", "Arc Length and Surface Area", "Sequences",
              "Series and the Integral Test", "Comparison and Ratio Tests", "Power Series"]
    scores = [10, 9, 8, 10, 7, 9, 6, 8]
    dues = ["2026-09-04", "2026-09-11", "2026-09-18", "2026-10-02", "2026-10-09", "2026-10-16", "2026-10-23",
            "2026-10-30", "2026-11-20", "2026-12-11"]
    for i, topic in enumerate(topics):
        n = i + 1
        due = dt.date.fromisoformat(dues[i])
        kw = {}
        if i < len(scores):
            kw = dict(state="graded", score=scores[i])
        elif n == 9:
            kw = dict(state="missing", lock=(str(due + dt.timedelta(days=7)), "23:59"))
        else:
            kw = dict(state="missing", lock=("2026-12-16", "23:59"))
        c.assignment(3303100 + n, f"Homework {n}: {topic}", hw, 10, str(due), types=("online_upload",),
                     description=f"<p>Section problems on {topic.lower()}. Show all work; scan to one PDF.</p>"
                                 "<p>Homework is accepted up to one week late for half credit.</p>", **kw)
    for n, (qid, title, due, score) in enumerate([
            (88301, "Integration Techniques", "2026-09-18", 8.5), (88302, "Applications of Integrals", "2026-10-16", 7),
            (88303, "Sequences", "2026-11-06", 9), (88304, "Convergence Tests", "2026-12-04", 6)], start=1):
        c.assignment(3303200 + n, f"Quiz {n}: {title}", qz, 10, (due, "17:00"), types=("online_quiz",),
                     quiz_id=qid, state="graded", score=score,
                     description="<p>Online, 30 minutes, calculator allowed.</p>")
    c.assignment(3303301, "Exam 1", ex, 100, ("2026-09-25", "13:50"), types=("on_paper",), state="paper",
                 score=74, comments=[(BECKER, "Regrade requests for problem 4 go to Dr. Raman by Oct 2.")])
    c.assignment(3303302, "Exam 2", ex, 100, ("2026-11-06", "13:50"), types=("on_paper",), state="paper", score=79)
    c.assignment(3303303, "Final Exam", ex, 150, ("2026-12-17", "15:00"), types=("on_paper",),
                 description="<p>Thursday Dec 17, 1:00–3:00 pm. One handwritten page of notes allowed.</p>")
    c.assignment(3303401, "Practice Problems (not graded)", hw, 0, None, types=("none",),
                 grading_type="not_graded", description="<p>Extra practice before each exam.</p>")

    c.syllabus_body = (
        "<h2>MATH 221 — Calculus II</h2>"
        "<p>Instructors: Dr. Priya Raman (lectures) and Dr. Thomas Becker (recitations). Office hours: "
        "Raman MW 11–12, Becker F 2–4, Lindqvist Hall 5th floor.</p>"
        "<p>Weights: homework 25%, quizzes 15%, two midterms and the final 60%.</p>"
        "<p>Homework is accepted up to one week late for half credit. The lowest homework score is dropped "
        "at the end of the term. There are no make-up quizzes; a missed exam requires documentation.</p>"
        "<p>Calculators are allowed on quizzes but not on exams.</p>"
        f"<p>Free tutoring: {ext_link('https://www.northbrook.edu/math-learning-center', 'Math Learning Center')}"
        "</p>")
    c.page(460301, "formula-sheet", "Formula Sheet",
           "<p>Integration by parts: ∫u dv = uv − ∫v du. Common Taylor series are in "
           f"{file_link(c.id, 5530002, 'Taylor-Series-Table.pdf')}.</p>")
    c.page(460302, "exam-info", "Exam Information",
           "<p>Exams are in Lindqvist 101. See the "
           f"{page_link(c.id, 'formula-sheet', 'Formula Sheet')} — you may not bring it to exams, only your "
           "own handwritten page for the final.</p>")
    c.file(5530001, "MATH221-Syllabus.pdf", "application/pdf", 142210, 72201)
    c.file(5530002, "Taylor-Series-Table.pdf", "application/pdf", 51234, 72201)
    c.file(5530003, "Exam2-Solutions.pdf", "application/pdf", 733108, 72202, created="2026-11-10T22:01:55Z")
    c.module(660301, "Week-by-week", 1, [
        (770301, "SubHeader", "Integration techniques", None),
        (770302, "Assignment", "Homework 1: Integration by Parts", 3303101),
        (770303, "Quiz", "Quiz 1: Integration Techniques", 88301),
        (770304, "SubHeader", "Series", None),
        (770305, "Assignment", "Homework 10: Power Series", 3303110),
        (770306, "ExternalUrl", "Paul's Online Notes: Series",
         "https://tutorial.math.lamar.edu/Classes/CalcII/SeriesIntro.aspx"),
        (770307, "File", "Exam2-Solutions.pdf", 5530003),
    ])
    c.module(660302, "Resources", 2, [
        (770311, "Page", "Formula Sheet", "formula-sheet"),
        (770312, "Page", "Exam Information", "exam-info"),
        (770313, "File", "MATH221-Syllabus.pdf", 5530001),
    ])
    c.standard_tabs(hidden=("pages", "discussions"))
    c.announce(990301, "Final exam: Thursday 1–3 pm", "<p>The final is cumulative; bring your student ID.</p>",
               "2026-12-10T18:00:00Z", author=RAMAN)
    c.announce(990302, "Homework 9 and 10 deadline",
               "<p>Both are accepted until Dec 16 at midnight for half credit.</p>", "2026-12-11T20:30:00Z",
               author=BECKER)
    return c


def honors():
    c = Course(41024, "HON 190: First-Year Honors Seminar — Truth and Evidence", "HON-190-01", YEAR, [VASQUEZ],
               93.1, "A", True, "2026-05-02T11:05:23Z", "#EF6C00")
    part = c.group(110241, "Seminar Participation", 20.0, 1)
    papers = c.group(110242, "Response Papers", 40.0, 2)
    cap = c.group(110243, "Capstone Project", 40.0, 3)
    paper_rubric = [("Engagement with the reading", 10, "Responds to the argument, not just the topic."),
                    ("Clarity", 6, "A reader can follow the claim from start to finish."),
                    ("Evidence", 4, "Cites the text precisely.")]
    for n, (due, kw) in enumerate([
            ("2026-09-21", dict(state="graded", score=19)),
            ("2026-10-19", dict(state="graded", score=18)),
            ("2026-11-16", dict(state="graded", score=20)),
            ("2027-02-15", {}), ("2027-03-22", {}), ("2027-04-19", {})], start=1):
        c.assignment(3304100 + n, f"Response Paper {n}", papers, 20, due, types=("online_upload",),
                     rubric=paper_rubric, description="<p>Two pages responding to this unit's readings.</p>", **kw)
    c.assignment(3304201, "Fall Reflection Discussion", part, 10, "2026-12-17", types=("discussion_topic",),
                 state="submitted", submitted="2026-12-14T02:15:40Z",
                 description="<p>Post your reflection on the fall semester's readings and reply to two peers.</p>")
    c.assignment(3304202, "Library Research Session (attendance)", part, 10, ("2026-10-12", "15:00"),
                 types=("none",), state="paper", score=10)
    c.assignment(3304203, "Seminar Participation: Fall", part, 30, None, types=("none",), state="paper", score=28)
    c.assignment(3304301, "Capstone Proposal", cap, 25, "2027-02-26", types=("online_upload",),
                 description="<p>One page: your question, why it matters, and three sources.</p>")
    c.assignment(3304302, "Capstone Presentation", cap, 25, ("2027-04-30", "13:00"), types=("on_paper",),
                 description="<p>Ten-minute presentation in the final seminar week.</p>")
    c.assignment(3304303, "Capstone Paper", cap, 100, "2027-05-07", types=("online_upload",),
                 rubric=[("Question and stakes", 25, ""), ("Research", 35, ""), ("Argument", 30, ""),
                         ("Presentation of sources", 10, "")],
                 description="<p>12–15 pages. See the capstone guide in Files.</p>")
    c.assignment(3304304, "Capstone Peer Feedback", cap, 10, None, types=("external_tool",),
                 description="<p>Completed through Peerceptiv once drafts are in.</p>")

    # The school replaced Canvas's syllabus page by a tool, so Canvas's own copy is empty.
    c.syllabus_body = None
    c.page(460401, "seminar-home", "HON 190 Home",
           "<p>Welcome to the seminar. Our syllabus lives in the <strong>Simple Syllabus</strong> link in "
           "the course menu.</p>"
           f"<p>Spring readings are posted in {page_link(c.id, 'spring-reading-list', 'the Spring Reading List')}.</p>",
           front=True)
    c.page(460402, "spring-reading-list", "Spring Reading List",
           "<ul><li>Kahneman, <em>Thinking, Fast and Slow</em>, part I</li><li>Oreskes, <em>Why Trust "
           "Science?</em></li><li>Selected podcasts (links in Modules)</li></ul>"
           f"<p>Back to {page_link(c.id, 'seminar-home', 'the seminar home')}.</p>",
           updated="2026-12-01T16:00:00Z")
    c.file(5540001, "Capstone-Guide.pdf", "application/pdf", 120448, 72301)
    c.file(5540002, "reading-questions-unit4.md", "text/markdown", 3412, 72301)
    c.module(660401, "Fall: How do we know?", 1, [
        (770401, "Page", "HON 190 Home", "seminar-home"),
        (770402, "Assignment", "Response Paper 1", 3304101),
        (770403, "Discussion", "Fall Reflection Discussion", 620401),
    ])
    c.module(660402, "Spring: Trust and Expertise", 2, [
        (770411, "Page", "Spring Reading List", "spring-reading-list"),
        (770412, "ExternalUrl", "Oreskes: Why we should trust scientists (TED)",
         "https://www.youtube.com/watch?v=RxyQNEVOElU"),
        (770413, "File", "Capstone-Guide.pdf", 5540001),
        (770414, "Assignment", "Capstone Proposal", 3304301),
    ], unlock="2027-01-19")
    c.standard_tabs(hidden=("syllabus", "files"), extra=[(2291, "Simple Syllabus")])
    c.announce(990401, "Spring schedule posted", "<p>The spring meeting schedule and reading list are up.</p>",
               "2026-12-01T16:05:00Z")
    return c


def cs():
    c = Course(41025, "CS 150: Introduction to Programming in Python", "CS-150-01", SPRING, [TRAN], None, None, True,
               "2026-10-28T10:44:02Z", "#00838F")
    labs = c.group(110251, "Labs", 30.0, 1)
    proj = c.group(110252, "Projects", 40.0, 2)
    exams = c.group(110253, "Exams", 30.0, 3)
    c.assignment(3305001, "Week 0: Install Python and VS Code", labs, 0, None, types=("none",),
                 grading_type="not_graded",
                 description=f"<p>Follow {page_link(c.id, 'setup-guide', 'the setup guide')} before the first lab.</p>")
    c.assignment(3305002, "Getting-to-know-you survey", labs, 2, "2027-01-22", types=("online_quiz",), quiz_id=88501,
                 description="<p>Tell me about your programming background (ungraded answers, 2 points for "
                             "completing it).</p>")
    for n, (due, title) in enumerate([("2027-01-29", "Variables and Expressions"), ("2027-02-05", "Conditionals"),
                                      ("2027-02-12", "Loops"), ("2027-02-19", "Functions")], start=1):
        c.assignment(3305100 + n, f"Lab {n}: {title}", labs, 10, due, types=("external_tool",),
                     description="<p>Submitted through Gradescope; the autograder runs on upload.</p>")
    c.assignment(3305201, "Project 1: Text Adventure", proj, 50, "2027-03-05", types=("online_upload",),
                 rubric=[("Correctness", 25, "Passes the provided tests."), ("Design", 15, "Functions are small."),
                         ("Style", 10, "PEP 8; meaningful names.")],
                 description="<p>Build a small text adventure. Starter code in Files.</p>")
    c.assignment(3305202, "Project 2: Data Explorer", proj, 100, "2027-04-23", types=("online_upload",),
                 description="<p>Analyse a CSV dataset of your choice.</p>")
    c.assignment(3305301, "Midterm", exams, 100, ("2027-03-11", "14:15"), types=("on_paper",))
    c.assignment(3305302, "Final Exam", exams, 100, ("2027-05-12", "10:00"), types=("on_paper",))
    c.syllabus_body = (
        "<h2>CS 150: Introduction to Programming in Python — Spring 2027</h2>"
        "<p>Instructor: Kevin Tran · Engineering 2 room 140 · office hours Tue 3–5 pm.</p>"
        "<p>Grading: labs 30%, projects 40%, midterm and final 30%. Labs are autograded in Gradescope; "
        "you may resubmit until the deadline. Projects lose 10% per day late, up to three days.</p>"
        "<p>Collaboration: discuss ideas freely, but write your own code. "
        f"{ext_link('https://docs.python.org/3/tutorial/', 'The Python Tutorial')} is our reference.</p>")
    c.page(460501, "setup-guide", "Setup Guide",
           "<ol><li>Install Python 3.12 from python.org</li><li>Install VS Code and the Python extension</li>"
           f"<li>Watch {ext_link('https://www.youtube.com/watch?v=D2cwvpJSBX4', 'the setup walkthrough')}</li></ol>")
    c.file(5550001, "project1-starter.zip", "application/zip", 18320, 72401)
    c.file(5550002, "CS150-Syllabus-Spring2027.pdf", "application/pdf", 98112, 72401)
    c.module(660501, "Before the Term", 1, [
        (770501, "Page", "Setup Guide", "setup-guide"),
        (770502, "Assignment", "Week 0: Install Python and VS Code", 3305001),
        (770503, "File", "CS150-Syllabus-Spring2027.pdf", 5550002),
    ])
    c.module(660502, "Week 1", 2, [
        (770511, "SubHeader", "Lab", None),
        (770512, "Assignment", "Lab 1: Variables and Expressions", 3305101),
        (770513, "ExternalUrl", "Gradescope", "https://www.gradescope.com/"),
    ], unlock="2027-01-19")
    c.standard_tabs(hidden=("announcements",))
    return c


def restricted_courses():
    # A past course the school has locked by date comes back as a bare object.
    locked = {"id": 40987, "access_restricted_by_date": True}
    # A sandbox course with no name: nothing to show.
    sandbox = {"id": 40990, "name": "", "account_id": ACCOUNT, "uuid": uuid_for("course", 40990),
               "start_at": None, "course_code": "SANDBOX-884213", "default_view": "modules",
               "enrollment_term_id": 1, "end_at": None, "workflow_state": "available",
               "enrollments": [{"type": "student", "role": "StudentEnrollment", "role_id": 3,
                                "user_id": STUDENT_ID, "enrollment_state": "active",
                                "limit_privileges_to_course_section": False}],
               "term": {"id": 1, "name": "Default Term", "start_at": None, "end_at": None},
               "teachers": []}
    return locked, sandbox


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for old in OUT.glob("*.json"):
        old.unlink()
    courses = [bio(), engl(), math(), honors(), cs()]
    locked, sandbox = restricted_courses()
    listing = [courses[0].raw(), locked, courses[1].raw(), courses[2].raw(), sandbox,
               courses[3].raw(), courses[4].raw()]
    write("courses.json", listing)
    for c in courses:
        write(f"course_{c.id}_assignments.json", c.clean_assignments())
        write(f"course_{c.id}_assignment_groups.json", c.groups_listing())
        write(f"course_{c.id}_syllabus.json", c.syllabus_course())
        write(f"course_{c.id}_pages.json", c.pages)
        write(f"course_{c.id}_files.json", c.files)
        write(f"course_{c.id}_modules.json", c.modules)
        write(f"course_{c.id}_tabs.json", c.tabs)
        write(f"course_{c.id}_announcements.json", c.announcements)
        write(f"course_{c.id}_submissions.json", c.submissions())
    profile = {"id": STUDENT_ID, "name": STUDENT_NAME, "sortable_name": "Rivera, Alex", "last_name": "Rivera",
               "first_name": "Alex", "short_name": "Alex Rivera", "avatar_url": f"{BASE}/images/messages/avatar-50.png",
               "locale": None, "effective_locale": "en", "permissions": {"can_update_name": False,
                                                                        "can_update_avatar": True,
                                                                        "limit_parent_app_web_access": False}}
    write("users_self.json", profile)


if __name__ == "__main__":
    main()
