-- +migrate Up
-- Each revision carries its line's sheet, so that a sheet's revisions are
-- read from one index range whatever other sheets hold. A line never moves
-- to another sheet; the trigger fills the column from the line on insert.
ALTER TABLE precon.demand_line_revisions ADD COLUMN sheet_id uuid;

ALTER TABLE precon.demand_line_revisions DISABLE TRIGGER demand_line_revisions_immutable;
UPDATE precon.demand_line_revisions r SET sheet_id = l.sheet_id
    FROM precon.demand_lines l WHERE l.id = r.line_id;
ALTER TABLE precon.demand_line_revisions ENABLE TRIGGER demand_line_revisions_immutable;

-- +migrate StatementBegin
CREATE FUNCTION precon.set_demand_revision_sheet() RETURNS trigger AS $$
BEGIN
    NEW.sheet_id := (SELECT l.sheet_id FROM precon.demand_lines l WHERE l.id = NEW.line_id);
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;
-- +migrate StatementEnd

CREATE TRIGGER demand_line_revisions_sheet
    BEFORE INSERT OR UPDATE OF line_id, sheet_id ON precon.demand_line_revisions
    FOR EACH ROW EXECUTE FUNCTION precon.set_demand_revision_sheet();

CREATE INDEX demand_line_revisions_sheet
    ON precon.demand_line_revisions (sheet_id, line_id, revision);

-- +migrate Down
DROP INDEX precon.demand_line_revisions_sheet;
DROP TRIGGER demand_line_revisions_sheet ON precon.demand_line_revisions;
DROP FUNCTION precon.set_demand_revision_sheet();
ALTER TABLE precon.demand_line_revisions DROP COLUMN sheet_id;
