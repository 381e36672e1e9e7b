-- +migrate Up
ALTER TABLE rfq.issued_documents ADD COLUMN next_follow_up_on date;

CREATE TABLE rfq.contact_events (
    id uuid PRIMARY KEY,
    document_id uuid NOT NULL REFERENCES rfq.issued_documents (document_id),
    kind text NOT NULL CHECK (kind IN (
        'SENT', 'RECEIVED', 'FOLLOW_UP', 'INFO_REQUESTED',
        'INFO_PROVIDED', 'DECLINED', 'REPLY_RECEIVED', 'NOTE'
    )),
    channel text NOT NULL CHECK (channel IN ('PHONE', 'EMAIL', 'LINE', 'PAPER', 'OTHER')),
    contact_name text NOT NULL CHECK (btrim(contact_name) <> ''),
    note text NOT NULL CHECK (btrim(note) <> ''),
    occurred_at timestamptz NOT NULL,
    recorded_at timestamptz NOT NULL,
    recorded_by text NOT NULL CHECK (btrim(recorded_by) <> ''),
    follow_up_changed boolean NOT NULL,
    next_follow_up_on date
);

CREATE INDEX contact_events_document_time ON rfq.contact_events (document_id, occurred_at, recorded_at);

CREATE INDEX issued_documents_follow_up ON rfq.issued_documents (next_follow_up_on)
    WHERE next_follow_up_on IS NOT NULL;

CREATE TABLE rfq.reply_evidence (
    id uuid PRIMARY KEY,
    rfq_document_id uuid NOT NULL REFERENCES rfq.issued_documents (document_id),
    name text NOT NULL CHECK (btrim(name) <> ''),
    media_type text NOT NULL CHECK (btrim(media_type) <> ''),
    content bytea NOT NULL,
    size integer NOT NULL CHECK (size > 0),
    sha256 text NOT NULL,
    uploaded_at timestamptz NOT NULL,
    uploaded_by text NOT NULL CHECK (btrim(uploaded_by) <> '')
);
CREATE INDEX reply_evidence_rfq_document ON rfq.reply_evidence (rfq_document_id);

CREATE TABLE rfq.manual_reply_details (
    reply_document_id uuid PRIMARY KEY REFERENCES rfq.replies (document_id),
    channel text NOT NULL CHECK (channel IN ('PHONE', 'EMAIL', 'LINE', 'PAPER', 'OTHER')),
    source_note text NOT NULL CHECK (btrim(source_note) <> ''),
    evidence_id uuid REFERENCES rfq.reply_evidence (id),
    received_at timestamptz NOT NULL,
    recorded_by text NOT NULL CHECK (btrim(recorded_by) <> '')
);
CREATE INDEX manual_reply_details_evidence ON rfq.manual_reply_details (evidence_id);

CREATE TABLE sub.closures (
    id uuid PRIMARY KEY,
    package_id uuid NOT NULL REFERENCES sub.subcontracts (package_id),
    reason text NOT NULL CHECK (btrim(reason) <> ''),
    closed_at timestamptz NOT NULL,
    closed_by text NOT NULL CHECK (btrim(closed_by) <> ''),
    reopened_at timestamptz,
    reopened_by text,
    reopen_reason text,
    CHECK (
        (reopened_at IS NULL AND reopened_by IS NULL AND reopen_reason IS NULL)
        OR (
            reopened_at IS NOT NULL
            AND btrim(coalesce(reopened_by, '')) <> ''
            AND btrim(coalesce(reopen_reason, '')) <> ''
        )
    )
);

CREATE UNIQUE INDEX closures_one_active ON sub.closures (package_id) WHERE reopened_at IS NULL;

ALTER TABLE rfq.replies
    DROP CONSTRAINT replies_channel_check,
    ADD CONSTRAINT replies_channel_check CHECK (channel IN ('FILE', 'GATEWAY', 'MANUAL'));

-- +migrate Down
ALTER TABLE rfq.replies
    DROP CONSTRAINT replies_channel_check,
    ADD CONSTRAINT replies_channel_check CHECK (channel IN ('FILE', 'GATEWAY'));
DROP INDEX sub.closures_one_active;
DROP TABLE sub.closures;
DROP TABLE rfq.manual_reply_details;
DROP TABLE rfq.reply_evidence;
DROP INDEX rfq.issued_documents_follow_up;
DROP INDEX rfq.contact_events_document_time;
DROP TABLE rfq.contact_events;
ALTER TABLE rfq.issued_documents DROP COLUMN next_follow_up_on;
