-- +migrate Up
CREATE TABLE precon.source_versions (
    id uuid PRIMARY KEY,
    project_id uuid NOT NULL REFERENCES precon.projects (id),
    source_type text NOT NULL CONSTRAINT source_versions_source_type_check CHECK (source_type IN ('IFC')),
    file_name text NOT NULL,
    file_sha256 text NOT NULL,
    file_size bigint NOT NULL,
    stored_path text NOT NULL,
    provider text NOT NULL,
    revision_label text NOT NULL,
    import_seq integer NOT NULL,
    imported_by text NOT NULL CHECK (btrim(imported_by) <> ''),
    imported_at timestamptz NOT NULL,
    parse_status text NOT NULL CHECK (parse_status IN ('SUCCEEDED', 'PARTIAL', 'FAILED')),
    ifc_schema text,
    error text,
    entity_counts jsonb NOT NULL DEFAULT '{}',
    UNIQUE (project_id, import_seq)
);

CREATE TABLE precon.source_elements (
    source_id uuid NOT NULL REFERENCES precon.source_versions (id),
    step_id integer NOT NULL,
    global_id text,
    ifc_class text NOT NULL,
    name text,
    type_name text,
    container text,
    details jsonb NOT NULL,
    PRIMARY KEY (source_id, step_id)
);

CREATE TABLE precon.quantity_observations (
    id uuid PRIMARY KEY,
    source_id uuid NOT NULL REFERENCES precon.source_versions (id),
    owner_step_id integer NOT NULL,
    owner_class text,
    owner_name text,
    quantity_step_id integer NOT NULL,
    origin text NOT NULL CHECK (origin IN ('IFC_EXPLICIT')),
    definition_level text NOT NULL,
    quantity_set text,
    method_of_measurement text,
    name text NOT NULL,
    dimension text NOT NULL,
    value numeric,
    unit text,
    unit_factor_to_si numeric,
    unit_source text NOT NULL,
    formula text
);

CREATE INDEX quantity_observations_owner ON precon.quantity_observations (source_id, owner_step_id);

CREATE TABLE precon.source_issues (
    source_id uuid NOT NULL REFERENCES precon.source_versions (id),
    kind text NOT NULL,
    step_id integer,
    reason text NOT NULL
);
CREATE INDEX source_issues_source ON precon.source_issues (source_id);

CREATE TABLE precon.work_items (
    id uuid PRIMARY KEY,
    project_id uuid NOT NULL REFERENCES precon.projects (id),
    code text NOT NULL,
    name text NOT NULL CHECK (btrim(name) <> ''),
    specification text NOT NULL,
    unit text NOT NULL CHECK (btrim(unit) <> ''),
    dimension text NOT NULL CHECK (dimension IN ('LENGTH', 'AREA', 'VOLUME', 'COUNT', 'WEIGHT', 'OTHER')),
    scope text NOT NULL,
    created_at timestamptz NOT NULL
);
CREATE INDEX work_items_project ON precon.work_items (project_id);

CREATE TABLE precon.measurement_drafts (
    work_item_id uuid PRIMARY KEY REFERENCES precon.work_items (id),
    steps jsonb NOT NULL,
    updated_at timestamptz NOT NULL
);

CREATE TABLE precon.measurement_decisions (
    work_item_id uuid NOT NULL REFERENCES precon.work_items (id),
    version integer NOT NULL CHECK (version > 0),
    calculation jsonb NOT NULL,
    candidate_quantity numeric,
    adopted_quantity numeric NOT NULL CHECK (adopted_quantity >= 0),
    unit text NOT NULL,
    reason text NOT NULL,
    confirmed_by text NOT NULL CHECK (btrim(confirmed_by) <> ''),
    confirmed_at timestamptz NOT NULL,
    PRIMARY KEY (work_item_id, version),
    CHECK ((candidate_quantity IS NOT NULL AND candidate_quantity = adopted_quantity) OR btrim(reason) <> '')
);

-- +migrate StatementBegin
CREATE OR REPLACE FUNCTION precon.reject_decision_change() RETURNS trigger AS $$
BEGIN
    RAISE EXCEPTION 'measurement decisions are immutable';
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

CREATE TRIGGER measurement_decisions_immutable
    BEFORE UPDATE OR DELETE ON precon.measurement_decisions
    FOR EACH ROW EXECUTE FUNCTION precon.reject_decision_change();

ALTER TABLE precon.demand_line_revisions
    ADD COLUMN source_work_item_id uuid,
    ADD COLUMN source_decision_version integer,
    ADD CONSTRAINT demand_line_revisions_source_decision_fkey
        FOREIGN KEY (source_work_item_id, source_decision_version)
        REFERENCES precon.measurement_decisions (work_item_id, version);
CREATE INDEX demand_line_revisions_work_item ON precon.demand_line_revisions (source_work_item_id, source_decision_version);

-- +migrate Down
ALTER TABLE precon.demand_line_revisions
    DROP CONSTRAINT demand_line_revisions_source_decision_fkey,
    DROP COLUMN source_decision_version,
    DROP COLUMN source_work_item_id;
DROP TRIGGER measurement_decisions_immutable ON precon.measurement_decisions;
DROP TABLE precon.measurement_decisions;
DROP FUNCTION precon.reject_decision_change();
DROP TABLE precon.measurement_drafts;
DROP TABLE precon.work_items;
DROP TABLE precon.source_issues;
DROP INDEX precon.quantity_observations_owner;
DROP TABLE precon.quantity_observations;
DROP TABLE precon.source_elements;
DROP TABLE precon.source_versions;
