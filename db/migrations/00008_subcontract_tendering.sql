-- +migrate Up
CREATE SCHEMA sub;

CREATE TABLE sub.subcontracts (
    package_id uuid PRIMARY KEY REFERENCES rfq.packages (id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('MATERIAL_AND_LABOR', 'LABOR_ONLY', 'MATERIAL_ONLY')),
    created_by text NOT NULL CHECK (btrim(created_by) <> ''),
    created_at timestamptz NOT NULL
);

CREATE TABLE sub.rounds (
    package_id uuid NOT NULL REFERENCES sub.subcontracts (package_id) ON DELETE CASCADE,
    round_no integer NOT NULL CHECK (round_no > 0),
    package_revision integer NOT NULL,
    opened_by text NOT NULL CHECK (btrim(opened_by) <> ''),
    opened_at timestamptz NOT NULL,
    PRIMARY KEY (package_id, round_no)
);

CREATE TABLE sub.round_documents (
    document_id uuid PRIMARY KEY REFERENCES rfq.issued_documents (document_id),
    package_id uuid NOT NULL,
    round_no integer NOT NULL,
    bidder_key text NOT NULL CHECK (btrim(bidder_key) <> ''),
    bidder_name text NOT NULL CHECK (btrim(bidder_name) <> ''),
    FOREIGN KEY (package_id, round_no) REFERENCES sub.rounds (package_id, round_no),
    UNIQUE (package_id, round_no, bidder_key)
);

CREATE TABLE sub.withdrawals (
    package_id uuid NOT NULL REFERENCES sub.subcontracts (package_id) ON DELETE CASCADE,
    bidder_key text NOT NULL,
    bidder_name text NOT NULL,
    reason text NOT NULL CHECK (btrim(reason) <> ''),
    decided_by text NOT NULL CHECK (btrim(decided_by) <> ''),
    decided_at timestamptz NOT NULL,
    PRIMARY KEY (package_id, bidder_key)
);

CREATE TABLE sub.notes (
    id uuid PRIMARY KEY,
    package_id uuid NOT NULL,
    round_no integer NOT NULL,
    bidder_key text NOT NULL,
    bidder_name text NOT NULL,
    note text NOT NULL CHECK (btrim(note) <> ''),
    recorded_by text NOT NULL CHECK (btrim(recorded_by) <> ''),
    recorded_at timestamptz NOT NULL,
    FOREIGN KEY (package_id, round_no) REFERENCES sub.rounds (package_id, round_no)
);
CREATE INDEX notes_round ON sub.notes (package_id, round_no);

CREATE TABLE sub.overage_reasons (
    package_id uuid NOT NULL REFERENCES sub.subcontracts (package_id) ON DELETE CASCADE,
    source_line_id uuid NOT NULL,
    reason text NOT NULL CHECK (btrim(reason) <> ''),
    recorded_by text NOT NULL CHECK (btrim(recorded_by) <> ''),
    recorded_at timestamptz NOT NULL,
    PRIMARY KEY (package_id, source_line_id)
);

CREATE TABLE sub.awards (
    id uuid PRIMARY KEY,
    package_id uuid NOT NULL REFERENCES sub.subcontracts (package_id),
    round_no integer NOT NULL,
    bidder_key text NOT NULL,
    bidder_name text NOT NULL,
    reply_document_id uuid NOT NULL REFERENCES rfq.replies (document_id),
    net_total numeric NOT NULL CHECK (net_total >= 0),
    lowest_comparable boolean NOT NULL,
    reason text NOT NULL CHECK (btrim(reason) <> ''),
    decided_by text NOT NULL CHECK (btrim(decided_by) <> ''),
    decided_at timestamptz NOT NULL,
    revoke_reason text,
    revoked_by text,
    revoked_at timestamptz,
    FOREIGN KEY (package_id, round_no) REFERENCES sub.rounds (package_id, round_no),
    CHECK (
        (revoke_reason IS NULL AND revoked_by IS NULL AND revoked_at IS NULL)
        OR (
            revoked_at IS NOT NULL
            AND btrim(coalesce(revoke_reason, '')) <> ''
            AND btrim(coalesce(revoked_by, '')) <> ''
        )
    )
);
CREATE INDEX awards_reply_document ON sub.awards (reply_document_id);

CREATE UNIQUE INDEX awards_one_active ON sub.awards (package_id) WHERE revoked_at IS NULL;

-- +migrate StatementBegin
-- An award is a fixed record; the one change it allows is a single revocation.
CREATE OR REPLACE FUNCTION sub.protect_award() RETURNS trigger AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        RAISE EXCEPTION 'awards cannot be deleted';
    END IF;
    IF OLD.revoked_at IS NOT NULL
        OR NEW.id IS DISTINCT FROM OLD.id
        OR NEW.package_id IS DISTINCT FROM OLD.package_id
        OR NEW.round_no IS DISTINCT FROM OLD.round_no
        OR NEW.bidder_key IS DISTINCT FROM OLD.bidder_key
        OR NEW.bidder_name IS DISTINCT FROM OLD.bidder_name
        OR NEW.reply_document_id IS DISTINCT FROM OLD.reply_document_id
        OR NEW.net_total IS DISTINCT FROM OLD.net_total
        OR NEW.lowest_comparable IS DISTINCT FROM OLD.lowest_comparable
        OR NEW.reason IS DISTINCT FROM OLD.reason
        OR NEW.decided_by IS DISTINCT FROM OLD.decided_by
        OR NEW.decided_at IS DISTINCT FROM OLD.decided_at THEN
        RAISE EXCEPTION 'an award can only be revoked once';
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

CREATE TRIGGER awards_protect
    BEFORE UPDATE OR DELETE ON sub.awards
    FOR EACH ROW EXECUTE FUNCTION sub.protect_award();

CREATE TABLE sub.award_lines (
    award_id uuid NOT NULL REFERENCES sub.awards (id),
    rfq_line_id uuid NOT NULL,
    item_no text NOT NULL,
    name text NOT NULL,
    unit text NOT NULL,
    quantity numeric NOT NULL,
    status text NOT NULL CHECK (status IN ('QUOTED', 'DECLINED')),
    unit_price numeric,
    line_total numeric,
    PRIMARY KEY (award_id, rfq_line_id)
);

CREATE TABLE sub.award_sources (
    award_id uuid NOT NULL,
    rfq_line_id uuid NOT NULL,
    source_line_id uuid NOT NULL,
    quantity numeric NOT NULL,
    PRIMARY KEY (award_id, rfq_line_id, source_line_id),
    FOREIGN KEY (award_id, rfq_line_id) REFERENCES sub.award_lines (award_id, rfq_line_id)
);

-- +migrate StatementBegin
CREATE OR REPLACE FUNCTION sub.reject_award_line_change() RETURNS trigger AS $$
BEGIN
    RAISE EXCEPTION 'award lines cannot change';
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

CREATE TRIGGER award_lines_immutable
    BEFORE UPDATE OR DELETE ON sub.award_lines
    FOR EACH ROW EXECUTE FUNCTION sub.reject_award_line_change();

CREATE TRIGGER award_sources_immutable
    BEFORE UPDATE OR DELETE ON sub.award_sources
    FOR EACH ROW EXECUTE FUNCTION sub.reject_award_line_change();

CREATE TABLE precon.line_dispositions (
    line_id uuid PRIMARY KEY REFERENCES precon.demand_lines (id),
    disposition text NOT NULL CHECK (disposition IN ('SELF_PERFORMED', 'NOT_SUBCONTRACTED')),
    reason text NOT NULL CHECK (btrim(reason) <> ''),
    decided_by text NOT NULL CHECK (btrim(decided_by) <> ''),
    decided_at timestamptz NOT NULL
);

-- +migrate Down
DROP TABLE precon.line_dispositions;
DROP SCHEMA sub CASCADE;
