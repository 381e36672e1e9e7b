-- +migrate Up
CREATE SCHEMA precon;
CREATE SCHEMA rfq;

CREATE TABLE precon.projects (
    id uuid PRIMARY KEY,
    name text NOT NULL CHECK (btrim(name) <> ''),
    created_at timestamptz NOT NULL
);

CREATE TABLE precon.demand_sheets (
    id uuid PRIMARY KEY,
    project_id uuid NOT NULL REFERENCES precon.projects (id),
    title text NOT NULL CHECK (btrim(title) <> ''),
    created_at timestamptz NOT NULL
);
CREATE INDEX demand_sheets_project ON precon.demand_sheets (project_id);

CREATE TABLE precon.demand_lines (
    id uuid PRIMARY KEY,
    sheet_id uuid NOT NULL REFERENCES precon.demand_sheets (id),
    position integer NOT NULL,
    removed_at timestamptz,
    created_at timestamptz NOT NULL
);
CREATE INDEX demand_lines_sheet ON precon.demand_lines (sheet_id, position);

CREATE TABLE precon.demand_line_revisions (
    line_id uuid NOT NULL REFERENCES precon.demand_lines (id),
    revision integer NOT NULL CHECK (revision > 0),
    line_level text NOT NULL CHECK (line_level IN ('WORK_ITEM', 'RESOURCE')),
    name text NOT NULL,
    specification text NOT NULL,
    unit text NOT NULL,
    quantity numeric CHECK (quantity >= 0),
    scope text NOT NULL,
    status text NOT NULL CHECK (status IN ('DRAFT', 'CONFIRMED')),
    confirmed_by text,
    confirmed_at timestamptz,
    created_at timestamptz NOT NULL,
    PRIMARY KEY (line_id, revision),
    CHECK (
        status = 'DRAFT'
        OR (
            btrim(name) <> ''
            AND btrim(unit) <> ''
            AND btrim(scope) <> ''
            AND quantity IS NOT NULL
            AND btrim(coalesce(confirmed_by, '')) <> ''
            AND confirmed_at IS NOT NULL
        )
    )
);

-- +migrate StatementBegin
-- Shared by the demand line revisions and the resource revisions: a confirmed
-- revision is permanent, a draft may still change (including to CONFIRMED).
CREATE OR REPLACE FUNCTION precon.reject_confirmed_revision_change() RETURNS trigger AS $$
BEGIN
    IF OLD.status = 'CONFIRMED' THEN
        RAISE EXCEPTION 'confirmed demand line revisions are immutable';
    END IF;
    IF TG_OP = 'DELETE' THEN
        RETURN OLD;
    END IF;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

CREATE TRIGGER demand_line_revisions_immutable
    BEFORE UPDATE OR DELETE ON precon.demand_line_revisions
    FOR EACH ROW EXECUTE FUNCTION precon.reject_confirmed_revision_change();

CREATE TABLE precon.demand_sheet_revisions (
    sheet_id uuid NOT NULL REFERENCES precon.demand_sheets (id),
    revision integer NOT NULL CHECK (revision > 0),
    created_by text NOT NULL CHECK (btrim(created_by) <> ''),
    created_at timestamptz NOT NULL,
    PRIMARY KEY (sheet_id, revision)
);

CREATE TABLE precon.demand_sheet_revision_lines (
    sheet_id uuid NOT NULL,
    revision integer NOT NULL,
    line_id uuid NOT NULL,
    line_revision integer NOT NULL,
    PRIMARY KEY (sheet_id, revision, line_id),
    FOREIGN KEY (sheet_id, revision) REFERENCES precon.demand_sheet_revisions (sheet_id, revision),
    FOREIGN KEY (line_id, line_revision) REFERENCES precon.demand_line_revisions (line_id, revision)
);
CREATE INDEX demand_sheet_revision_lines_line ON precon.demand_sheet_revision_lines (line_id, line_revision);

CREATE TABLE rfq.buyer_profile (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    name text NOT NULL,
    tax_id text NOT NULL,
    contact_name text NOT NULL,
    phone text NOT NULL,
    email text NOT NULL
);

CREATE TABLE rfq.packages (
    id uuid PRIMARY KEY,
    title text NOT NULL CHECK (btrim(title) <> ''),
    project_name text NOT NULL,
    site_address text NOT NULL,
    requested_delivery text NOT NULL,
    reply_due_at timestamptz,
    requested_valid_days integer CHECK (requested_valid_days > 0),
    payment_terms text NOT NULL,
    delivery_terms text NOT NULL,
    note text NOT NULL,
    revision integer NOT NULL,
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL
);

CREATE TABLE rfq.package_nodes (
    id uuid PRIMARY KEY,
    package_id uuid NOT NULL REFERENCES rfq.packages (id) ON DELETE CASCADE,
    parent_id uuid REFERENCES rfq.package_nodes (id) ON DELETE CASCADE,
    position integer NOT NULL,
    node_type text NOT NULL CHECK (node_type IN ('GROUP', 'LINE')),
    item_no text NOT NULL,
    name text NOT NULL,
    specification text NOT NULL,
    unit text NOT NULL,
    quantity numeric CHECK (quantity >= 0),
    item_kind text NOT NULL,
    note text NOT NULL,
    pcces_code text NOT NULL
);
CREATE INDEX package_nodes_parent ON rfq.package_nodes (parent_id);
CREATE INDEX package_nodes_package ON rfq.package_nodes (package_id);

CREATE TABLE rfq.package_suppliers (
    package_id uuid NOT NULL REFERENCES rfq.packages (id) ON DELETE CASCADE,
    position integer NOT NULL,
    name text NOT NULL,
    tax_id text NOT NULL,
    contact_name text NOT NULL,
    phone text NOT NULL,
    email text NOT NULL,
    PRIMARY KEY (package_id, position)
);

CREATE TABLE rfq.package_attachments (
    id uuid PRIMARY KEY,
    package_id uuid NOT NULL REFERENCES rfq.packages (id) ON DELETE CASCADE,
    name text NOT NULL CHECK (btrim(name) <> ''),
    media_type text NOT NULL,
    content bytea NOT NULL,
    sha256 text NOT NULL,
    created_at timestamptz NOT NULL
);
CREATE INDEX package_attachments_package ON rfq.package_attachments (package_id);

-- +migrate Down
DROP TABLE rfq.package_attachments;
DROP TABLE rfq.package_suppliers;
DROP TABLE rfq.package_nodes;
DROP TABLE rfq.packages;
DROP TABLE rfq.buyer_profile;
DROP TABLE precon.demand_sheet_revision_lines;
DROP TABLE precon.demand_sheet_revisions;
DROP TABLE precon.demand_line_revisions;
DROP FUNCTION precon.reject_confirmed_revision_change();
DROP TABLE precon.demand_lines;
DROP TABLE precon.demand_sheets;
DROP TABLE precon.projects;
DROP SCHEMA rfq;
DROP SCHEMA precon;
